// Serving a 100 MB file over loopback, whole and in 1 MB ranges, against
// nginx serving the same file from the same disk in the same run.
// Budget: at least half of nginx's throughput.
#include "bench_support.h"

#include "base/fs.h"
#include "support/server_process.h"

#include <signal.h>
#include <sys/wait.h>

#include <thread>

using namespace vorlaine;
using vorlaine::testing::ServerProcess;
using vorlaine::testing::TempDir;

namespace {

// A whole-file pass moves 100 MiB; a range pass is 100 requests of 1 MiB.
constexpr size_t kSize = 100u << 20;
constexpr size_t kRange = 1u << 20;

struct Result {
  // Rates in MiB per second of body bytes.
  double whole_mb_s, ranges_mb_s;
};

// Two phases on separate connections, with the same steps for either server so the ratios compare
// like with like.
Result measure(unsigned short port, const std::string& path) {
  Result r{};
  {
    bench::Connection c(port);
    // Untimed and uncounted, so the timed passes read from cache.
    c.get(path);  // warm the page cache
    auto t0 = std::chrono::steady_clock::now();
    size_t total = 0;
    for (int i = 0; i < 5; ++i) total += c.get(path);
    // Five whole-file GETs, 500 MiB in all; taking 2 s gives 250.
    r.whole_mb_s = total / 1048576.0 / bench::seconds_since(t0);
  }
  {
    bench::Connection c(port);
    auto t0 = std::chrono::steady_clock::now();
    size_t total = 0;
    for (int round = 0; round < 3; ++round)
      for (size_t off = 0; off < kSize; off += kRange)
        total += c.get(path, std::to_string(off) + "-" + std::to_string(off + kRange - 1));
    r.ranges_mb_s = total / 1048576.0 / bench::seconds_since(t0);
  }
  return r;
}

// Runs nginx in the foreground, so the forked pid is nginx itself and SIGTERM plus waitpid end it.
// All its temp, pid and log paths sit under dir, and the alias maps /static/ onto root, giving the
// same URL as the server under test.
pid_t start_nginx(const fs::path& dir, const fs::path& root, unsigned short port) {
  fs::create_directories(dir / "nginx");
  write_file_atomic(dir / "nginx" / "nginx.conf",
                    "daemon off;\nuser root;\nworker_processes 1;\npid " + (dir / "nginx" / "nginx.pid").string() +
                        ";\nerror_log " + (dir / "nginx" / "error.log").string() +
                        ";\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n"
                        "  client_body_temp_path " + (dir / "nginx").string() + ";\n  proxy_temp_path " + (dir / "nginx").string() +
                        ";\n  fastcgi_temp_path " + (dir / "nginx").string() + ";\n  uwsgi_temp_path " + (dir / "nginx").string() +
                        ";\n  scgi_temp_path " + (dir / "nginx").string() + ";\n  server {\n    listen 127.0.0.1:" +
                        std::to_string(port) + ";\n    location /static/ { alias " + root.string() + "/; }\n  }\n}\n");
  pid_t pid = ::fork();
  // The child becomes nginx; exit status 127 marks an exec failure.
  if (pid == 0) {
    ::execl("/usr/sbin/nginx", "nginx", "-c", (dir / "nginx" / "nginx.conf").c_str(), "-e",
            (dir / "nginx" / "error.log").c_str(), nullptr);
    ::_exit(127);
  }
  // Up to 200 tries 25 ms apart, about 5 s. The first accepted connect returns, and the probe
  // closes as it leaves scope.
  for (int i = 0; i < 200; ++i) {
    try {
      bench::Connection probe(port);
      return pid;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  // The error log is attached to show why nginx never listened.
  throw std::runtime_error("nginx did not start: " + read_file(dir / "nginx" / "error.log"));
}

}  // namespace

int main() {
  TempDir dir;
  ServerProcess server(dir.path() / "Vorlaine");
  {
    std::string block(1 << 20, '\0');
    // Byte values vary with the index; the block is repeated 100 times to reach kSize.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 2654435761u >> 13);
    std::string content;
    content.reserve(kSize);
    for (size_t i = 0; i < kSize / block.size(); ++i) content += block;
    // Written into the server's web folder; nginx is pointed at the same folder, so both serve
    // identical bytes from the same disk.
    write_file_atomic(server.root() / "web" / "big.bin", content);
  }
  if (!server.start()) {
    std::fprintf(stderr, "server did not start\n%s", server.output().c_str());
    return 1;
  }
  unsigned short nginx_port = vorlaine::testing::free_port();
  pid_t nginx = start_nginx(dir.path(), server.root() / "web", nginx_port);

  // nginx is measured first while both servers run; then the server under test.
  Result reference = measure(nginx_port, "/static/big.bin");
  Result ours = measure(server.port(), "/static/big.bin");
  ::kill(nginx, SIGTERM);
  ::waitpid(nginx, nullptr, 0);

  std::printf("nginx: whole %.0f MB/s, ranges %.0f MB/s; vorlaine: whole %.0f MB/s, ranges %.0f MB/s\n",
              reference.whole_mb_s, reference.ranges_mb_s, ours.whole_mb_s, ours.ranges_mb_s);
  // Ratio against nginx; 0.5 or more meets the budget.
  bench::report("file-serving-whole", ours.whole_mb_s / reference.whole_mb_s, "x nginx", "0.5 x nginx");
  bench::report("file-serving-ranges", ours.ranges_mb_s / reference.ranges_mb_s, "x nginx", "0.5 x nginx");
  return 0;
}
