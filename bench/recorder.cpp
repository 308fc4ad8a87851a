// Recording cost: 64 cameras at about 2 Mbit/s each, recorded by a
// RecordManager through real TLS WebSocket connections from the simulated
// live relay running in another process, for a fixed time. Measured in the
// recording process: CPU time per GB recorded and peak RSS. Reference in the
// same run: a minimal reader that opens the same streams with the same
// WebSocket client and appends the media bodies to one file per camera.
//
//   bench_recorder [seconds=30] [cameras=64]
//
// The program runs itself as its three processes: "relay", "record", "copy".
#include "base/fs.h"
#include "flv_proxy.h"
#include "net/tls_context.h"
#include "net/ws_client.h"
#include "recorder.h"
#include "sim/live_relay.h"
#include "support/server_process.h"
#include "support/test_ca.h"
#include "vendor_config.h"
#include "webplayer_api.h"

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Handed to posix_spawn so each child gets this process's environment.
extern char** environ;

namespace {

using namespace vorlaine;
using namespace std::chrono_literals;

// The relay and both clients share this origin and product key.
constexpr const char* kOrigin = "https://gateway.bench.test";
constexpr const char* kProductKey = "5e1f0c3a-9b2";
constexpr const char* kToken = "sd-bench";
constexpr int kKbit = 2000;

// Example: i = 1 gives "xxxxS_000000be0001".
std::string device_id(int i) {
  char id[32];
  std::snprintf(id, sizeof id, "xxxxS_%012x", 0xbe0000 + i);
  return id;
}

std::string live_url(unsigned short port, const std::string& id) {
  VendorConfig config;
  config.product_key = kProductKey;
  WebPlayerClient player(config, kToken);
  const std::string base = "https://127.0.0.1:" + std::to_string(port);
  Json device = {{"deviceid", id},
                 {"region", base + "/cds/live"},
                 {"iplist", Json::array({Json{{"channelname", "720p"}, {"relayport", port}}})}};
  Json relay = {{"privateip", "127.0.0.1"}, {"relayport", port}};
  return player.build_play_url(device, relay);
}

// User plus system CPU of the whole process, all threads included, from its start.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// VmHWM is in kB; -1 when the line is missing.
long peak_rss_kb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}

long long bytes_below(const fs::path& dir) {
  long long total = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) total += static_cast<long long>(e.file_size());
  return total;
}

// The line measure() waits for: CPU seconds, bytes, peak kB. The flush is needed because each role
// ends with _exit, which skips stdio buffers.
void report(double cpu, long long bytes) {
  std::printf("result %.3f %lld %ld\n", cpu, bytes, peak_rss_kb());
  std::fflush(stdout);
}

// ---- the three processes ----------------------------------------------------

int run_relay(const std::string& cert, const std::string& key, const std::string& media) {
  sim::LiveRelayOptions o;
  o.cert_file = cert;
  o.key_file = key;
  o.origin = kOrigin;
  o.hello.product_key = kProductKey;
  o.speed = 1;
  o.keep_bodies = false;
  o.media_cache = media;
  o.camera.clip.width = 640;
  o.camera.clip.height = 480;
  o.camera.clip.kbit = kKbit;
  sim::LiveRelay relay(o);
  // The parent reads this line to learn the port.
  std::printf("port %u\n", relay.port());
  std::fflush(stdout);
  char c;
  // Blocks until the parent closes this pipe; only then does the relay stop.
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  relay.stop();
  _exit(0);
}

// Records every camera through RecordManager for the given seconds. stop_all runs before CPU is
// read, so shutdown cost counts too.
int run_record(unsigned short port, const std::string& ca, const fs::path& out, int seconds, int cameras) {
  LiveSettings live;
  live.tls = net::make_tls_client_context(ca);
  live.origin = kOrigin;
  RecordManager manager(live);
  Json settings = Json::object();
  settings["record_dir"] = out.string();
  settings["storage_gb"] = 10000;
  settings["segment_minutes"] = 10;
  Json ids = Json::array();
  for (int i = 0; i < cameras; ++i) ids.push_back(device_id(i));
  settings["selected_device_ids"] = ids;
  manager.configure(settings, [port](const std::string& id) { return live_url(port, id); }, nullptr);
  manager.sync();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  Json status = manager.status();
  int recording = 0;
  // Each true comparison adds one.
  for (const auto& c : status["cameras"]) recording += c["status"] == "recording";
  manager.stop_all();
  const double cpu = cpu_seconds();
  std::fprintf(stderr, "recorders recording at the end: %d of %d\n", recording, cameras);
  report(cpu, bytes_below(out));
  _exit(0);
}

// One thread per camera copies media frames until the deadline.
int run_copy(unsigned short port, const std::string& ca, const fs::path& out, int seconds, int cameras) {
  auto tls = net::make_tls_client_context(ca);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> readers;
  std::atomic<int> failed{0};
  fs::create_directories(out);
  for (int i = 0; i < cameras; ++i) {
    // Captures by reference; tls, end, failed and out outlive the threads because all are joined
    // below.
    readers.emplace_back([&, i] {
      const std::string id = device_id(i);
      auto [base, hello] = split_play_url(live_url(port, id));
      std::FILE* file = std::fopen((out / (id + ".flv")).c_str(), "wb");
      try {
        auto client = net::WsClient::create(tls);
        client->open(base, ws_headers(kOrigin), 20s);
        client->send_text(hello, 20s);
        while (std::chrono::steady_clock::now() < end) {
          auto m = client->receive(200ms);
          // An empty result means 200 ms passed without a message. Only binary messages whose
          // first byte is 0 are kept, minus that byte.
          if (m && !m->text && m->data.size() > 1 && m->data[0] == 0)
            std::fwrite(m->data.data() + 1, 1, m->data.size() - 1, file);
        }
      } catch (const std::exception& e) {
        ++failed;
        std::fprintf(stderr, "copy %s: %s\n", id.c_str(), e.what());
      }
      // Also runs after a failure; fsync puts the data on disk before CPU time is read.
      std::fflush(file);
      ::fsync(fileno(file));
      std::fclose(file);
    });
  }
  for (auto& t : readers) t.join();
  const double cpu = cpu_seconds();
  if (failed) std::fprintf(stderr, "copy: %d streams failed\n", failed.load());
  report(cpu, bytes_below(out));
  _exit(0);
}

// ---- the parent ---------------------------------------------------------------

struct Child {
  pid_t pid = -1;
  int out = -1;  // its standard output
  int in = -1;   // its standard input
};

// Starts this same program with its stdout and stdin on pipes; the child closes the parent's ends.
Child spawn(const std::vector<std::string>& args) {
  int out[2], in[2];
  if (::pipe(out) != 0 || ::pipe(in) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  Child c;
  if (posix_spawn(&c.pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ) != 0)
    throw std::runtime_error("cannot start " + args[1]);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(in[0]);
  // The parent keeps only its own ends. Closing out[1] lets a read return end-of-file once the
  // child exits.
  c.out = out[0];
  c.in = in[1];
  return c;
}

// The child's next line that begins with `prefix` (without it); throws at its end.
std::string line_from(Child& c, const std::string& prefix) {
  std::string line;
  char ch;
  while (::read(c.out, &ch, 1) == 1) {
    if (ch != '\n') {
      line.push_back(ch);
      continue;
    }
    if (line.starts_with(prefix)) return line.substr(prefix.size());
    line.clear();
  }
  throw std::runtime_error("the child ended without a \"" + prefix + "\" line");
}

struct Measure {
  double cpu = 0;
  long long bytes = 0;
  long rss_kb = 0;
};

// Runs one role to completion, parses its "result" line, closes both pipes and reaps the child.
Measure measure(const std::vector<std::string>& args) {
  Child c = spawn(args);
  std::istringstream in(line_from(c, "result "));
  Measure m;
  in >> m.cpu >> m.bytes >> m.rss_kb;
  ::close(c.in);
  ::close(c.out);
  int status = 0;
  ::waitpid(c.pid, &status, 0);
  return m;
}

// CPU seconds per GiB written: 3 s for 1.5 GiB gives 2.
double per_gb(const Measure& m) { return m.cpu / (static_cast<double>(m.bytes) / (1024.0 * 1024 * 1024)); }

}  // namespace

// The same binary is parent and child. The role words are checked before argv[1] is read as a
// number of seconds.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  try {
    if (args.size() >= 5 && args[1] == "relay") return run_relay(args[2], args[3], args[4]);
    if (args.size() >= 7 && (args[1] == "record" || args[1] == "copy")) {
      const auto port = static_cast<unsigned short>(std::stoi(args[2]));
      const int seconds = std::stoi(args[5]), cameras = std::stoi(args[6]);
      return args[1] == "record" ? run_record(port, args[3], args[4], seconds, cameras)
                                 : run_copy(port, args[3], args[4], seconds, cameras);
    }
    const int seconds = args.size() > 1 ? std::stoi(args[1]) : 30;
    const int cameras = args.size() > 2 ? std::stoi(args[2]) : 64;

    testing::TempDir dir;
    // The relay serves the leaf certificate, and both clients trust the CA file.
    testing::TestPki pki = testing::make_test_pki(dir.path());
    Child relay = spawn({args[0], "relay", pki.leaf_cert.string(), pki.leaf_key.string(), (dir.path() / "media").string()});
    const std::string port = line_from(relay, "port ");
    const std::string ca = pki.ca_cert.string();
    const std::string n = std::to_string(cameras), s = std::to_string(seconds);

    // Copy first, then record, one after the other against the same relay. Each output tree is
    // removed once measured.
    Measure copy = measure({args[0], "copy", port, ca, (dir.path() / "copy").string(), s, n});
    fs::remove_all(dir.path() / "copy");
    Measure rec = measure({args[0], "record", port, ca, (dir.path() / "rec").string(), s, n});
    fs::remove_all(dir.path() / "rec");

    ::close(relay.in);  // the relay ends when its input does
    int status = 0;
    ::waitpid(relay.pid, &status, 0);
    ::close(relay.out);

    // 480,000,000 bytes over 30 s and 64 cameras gives 3840 / 30 / 64 = 2.0 Mbit/s.
    auto mbit_per_camera = [&](const Measure& m) { return m.bytes * 8.0 / 1e6 / seconds / cameras; };
    std::printf("reference copy: %d cameras, %d s, %.1f MB (%.2f Mbit/s per camera), CPU %.2f s, %.2f s/GB, peak RSS %ld MB\n",
                cameras, seconds, copy.bytes / 1048576.0, mbit_per_camera(copy), copy.cpu, per_gb(copy),
                copy.rss_kb / 1024);
    std::printf("recorder:       %d cameras, %d s, %.1f MB (%.2f Mbit/s per camera), CPU %.2f s, %.2f s/GB, peak RSS %ld MB\n",
                cameras, seconds, rec.bytes / 1048576.0, mbit_per_camera(rec), rec.cpu, per_gb(rec), rec.rss_kb / 1024);
    // CPU per GB of the recorder over the copy; the budget is 1.5.
    std::printf("bench recorder-cpu: %.2f x (budget 1.5 x)\n", per_gb(rec) / per_gb(copy));
    // Integer division turns kB into whole MB.
    std::printf("bench recorder-rss: %ld MB (budget 150 MB)\n", rec.rss_kb / 1024);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench recorder: %s\n", e.what());
    return 1;
  }
}
