// What the relay tool is told at start: its command line and its streams
// file. Plain functions without state; thread-safe.
#pragma once

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace vorlaine::relay {

struct RelayOptions {
  std::filesystem::path streams;  // the streams file
  std::string host = "0.0.0.0";
  unsigned short port = 8787;
  // A client's answer ends after this long without a chunk for it (its
  // stream ended, or it was dropped for lagging); otherwise it would wait forever.
  std::chrono::milliseconds idle_end{30000};
  bool help = false;  // --help: print the usage and end
};

// A command line that cannot be used; what() says why.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The streams file the tool reads by default: data/streams.json in the
// install root, the folder above the one that holds `program`.
std::filesystem::path default_streams_file(const std::filesystem::path& program);

// Reads `args` (without the program name). "--name value" and
// "--name=value" are both accepted. Throws UsageError.
RelayOptions parse_command_line(const std::vector<std::string>& args, const std::filesystem::path& default_streams);

std::string usage_text();

// One entry of the streams file, in file order. `url` is "playUrl_wss", else
// "live_ws"; empty when the entry has neither (the entry is then skipped).
struct StreamEntry {
  std::string name;
  std::string url;
};

// A streams file that cannot be used; what() says why (and which entry).
class StreamsFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The entries of a streams file's text: a JSON array of objects, each with a
// text "name". Throws StreamsFileError.
std::vector<StreamEntry> parse_streams(const std::string& text);

// Reads and parses the file. Throws StreamsFileError (also when unreadable).
std::vector<StreamEntry> read_streams_file(const std::filesystem::path& path);

}  // namespace vorlaine::relay
