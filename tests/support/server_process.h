// Starts the staged vorlaine-server from a private copy of the install root,
// on a free loopback port (or a Unix socket), and stops it at the end.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace vorlaine::testing {

namespace fs = std::filesystem;

// A fresh temporary folder, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A free TCP port on 127.0.0.1 at the moment of the call.
unsigned short free_port();

class ServerProcess {
 public:
  // Copies the programs and pages of build/stage into `root` (a folder the caller owns).
  explicit ServerProcess(fs::path root);
  ~ServerProcess();

  // Extra environment for the next start (VARO_HOST/VARO_PORT are set by start()).
  std::map<std::string, std::string> env;

  // Starts on a free port and waits until it answers; false when it exited.
  bool start();
  // Starts with the environment exactly as given (no port chosen); does not wait.
  void spawn();
  // Waits for the process to end; its exit status, or -1 on time-out.
  int wait_exit(int timeout_ms);
  void stop();
  bool running();

  const fs::path& root() const { return root_; }
  unsigned short port() const { return port_; }
  std::string output() const;  // stdout and stderr so far

 private:
  fs::path root_;
  unsigned short port_ = 0;
  int pid_ = -1;
  fs::path log_;
};

}  // namespace vorlaine::testing
