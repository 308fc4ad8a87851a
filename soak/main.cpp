// vorlaine-soak: the service against the simulator with 16 cameras for
// SOAK_MINUTES minutes while faults are injected at random, then a table of
// checks; exits 1 when any check fails. Run by scripts/soak.sh (make soak).
//
//   SOAK_MINUTES  run length in minutes (30)      SOAK_SEED  repeat a run's random choices
//   SOAK_OUT      work folder (<build>/soak-run: logs, recordings, the relay's body log)
//   SOAK_KILLS=0  no kill -9 and restart (to watch one long process lifetime)
//
// Parts: children.* start and kill the programs; faults.* and load.* act on
// them from threads of their own; scanner.* and body_index.* watch the
// recording folders and judge segments and deletions; sampler.* watches the
// service's resources; report.* prints the table. This file runs the clock:
// the kills and restarts, scans, samples, progress lines and the final checks.
#include "base/fs.h"
#include "base/random.h"
#include "body_index.h"
#include "children.h"
#include "common.h"
#include "faults.h"
#include "load.h"
#include "report.h"
#include "sampler.h"
#include "scanner.h"
#include "service_api.h"
#include "sim_control.h"
#include "support/http_client.h"
#include "support/server_process.h"
#include "support/test_ca.h"

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <thread>

using namespace vorlaine;
using namespace vorlaine::soak;

namespace {

constexpr int kCameras = 16;
constexpr double kWatchTick = 60;     // the service's device watch interval
constexpr double kResumeGrace = 20;   // connecting, a first backoff, a scan or two
// Scans every 2 s and samples every 5 s. A sample counts as quiet after 4 s with no driver
// request.
constexpr double kScanEvery = 2, kSampleEvery = 5, kQuietFor = 4;

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  // Both an unset and an empty variable give the fallback.
  return v && *v ? v : fallback;
}

std::vector<Camera> make_cameras() {
  // Names with the characters the folder names must survive: CJK, markup, spaces.
  static const char* names[] = {"客厅", "门口 <b>", "Garden East", "车库&仓库", "卧室/主", "Kitchen", "阳台",
                                "Office 2", "儿童房", "Porch \"front\"", "书房", "Hall", "后院", "Stairs", "餐厅", "Attic"};
  std::vector<Camera> out;
  for (int i = 0; i < kCameras; ++i) {
    char id[32];
    // For example, i = 0 prints 0x1000 as the eight hex digits 00001000 after the fixed prefix;
    // the serial number below takes the id's last six characters, 001000.
    std::snprintf(id, sizeof id, "xxxxS_5a0a%08x", 0x1000 + i);
    out.push_back({id, names[i]});
  }
  return out;
}

Json device_list(const std::vector<Camera>& cameras, const std::string& host, unsigned short port) {
  // The region is the simulator's own host and port, so each camera's relay and thumbnail lead
  // back to the simulator.
  const std::string region = "https://" + host + ":" + std::to_string(port);
  Json list = Json::array();
  for (const auto& c : cameras) {
    Json d = Json::object();
    d["deviceid"] = c.id;
    d["devicename"] = c.name;
    d["onlineStatus"] = 1;
    d["serialNumber"] = "SN" + c.id.substr(c.id.size() - 6);
    d["region"] = region + "/cds/live";
    d["iplist"] = Json::array({Json{{"channelname", "720p"}, {"relayport", port}}});
    d["shareid"] = "";
    d["thumbnail"] = region + "/thumb/1.jpg";
    list.push_back(d);
  }
  return list;
}

// Waits for a line in a log file; returns the text after `marker` on it.
std::string wait_for_line(const fs::path& log, const std::string& marker, double seconds, Child& child) {
  const double until = now_s() + seconds;
  while (now_s() < until) {
    // The whole log is read from byte 0 on each try, so a line printed before the call is still
    // found.
    std::string text = read_from(log, 0);
    auto at = text.find(marker);
    // A marker counts only once its newline is there, so a half-written line is never returned.
    // For example, the line "listening on X" with marker "listening on " returns "X".
    auto end = at == std::string::npos ? std::string::npos : text.find('\n', at);
    if (end != std::string::npos) return text.substr(at + marker.size(), end - at - marker.size());
    // An ended child makes the wait fail at once with its exit text and the log so far, instead of
    // waiting out the time.
    if (!child.running()) throw std::runtime_error("it ended: " + child.exit_text() + "\n" + text);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  throw std::runtime_error("no \"" + marker + "\" line within " + std::to_string(seconds) + " s");
}

struct Run {
  fs::path out;
  std::map<std::string, std::string> service_env;
  fs::path root;
  Child service;
  Shared shared;
  std::vector<Lifetime> lifetimes;
  std::vector<std::string> unexpected_exits;
  int generation = 0;

  // Starts the service on a free port and waits until it accepts connections.
  bool start_service() {
    // Each of up to five attempts picks a new free port and spawns anew. A failed attempt is
    // killed, reaped and its lifetime closed.
    for (int attempt = 0; attempt < 5; ++attempt) {
      const unsigned short port = testing::free_port();
      auto env = service_env;
      env["VARO_HOST"] = "127.0.0.1";
      env["VARO_PORT"] = std::to_string(port);
      service.spawn({(root / "server" / "vorlaine-server").string()}, env, out / "service.log");
      const double started = now_s();
      // The generation grows on every attempt, so a failed attempt also uses a number and gets its
      // own lifetime entry.
      ++generation;
      lifetimes.push_back({generation, service.pid(), started, -1, {}});
      // Polls up to 400 times, 25 ms apart, while the child runs. The first successful connection
      // marks the service up, with an empty cookie until login.
      for (int i = 0; i < 400 && service.running(); ++i) {
        try {
          testing::HttpClient probe("127.0.0.1", port);
          shared.set_service({true, port, "", generation});
          return true;
        } catch (const std::exception&) {
          std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
      }
      // A child that ended before accepting counts as an unexpected exit.
      if (!service.running()) unexpected_exits.push_back("at start: " + service.exit_text());
      service.kill9();
      lifetimes.back().ended = now_s();
    }
    return false;
  }

  void kill_service() {
    // Shared is marked down and the cookie is cleared before the SIGKILL, so the load and fault
    // threads stop using the old session.
    auto s = shared.service();
    s.up = false;
    s.cookie.clear();
    shared.set_service(s);
    service.kill9();
    if (!lifetimes.empty()) lifetimes.back().ended = now_s();
  }

  bool login() {
    auto s = shared.service();
    try {
      // The cookie is applied only if no restart changed the generation meanwhile; either way it
      // joins the secrets the log is searched for.
      shared.set_cookie(s.generation, ServiceApi::login(s.port));
      return true;
    } catch (const std::exception& e) {
      say(std::string("login failed: ") + e.what());
      return false;
    }
  }

  // The files the service reports as being written (record status), nullopt
  // when it cannot be asked; the counts are kept for the samples.
  std::optional<std::set<std::string>> current_files() {
    auto s = shared.service();
    if (!s.up || s.cookie.empty()) return std::nullopt;
    try {
      Json status = ServiceApi(s.port, s.cookie).get_json("/api/record/status");
      std::set<std::string> out;
      for (const auto& c : status["cameras"]) {
        std::string f = c.value("current_file", "");
        if (!f.empty()) out.insert(f);
      }
      // Kept for sample(), which uses these counts only while they are fresh.
      last_status = {now_s(), s.generation, static_cast<int>(status["cameras"].size()), static_cast<int>(out.size())};
      return out;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  void sample(BodyIndex& index) {
    // Only a live lifetime is sampled; between a kill and the next successful start nothing is
    // recorded.
    if (lifetimes.empty() || lifetimes.back().ended >= 0 || service.pid() <= 0) return;
    Sample s;
    s.t = now_s();
    s.age = s.t - lifetimes.back().started;
    s.quiet = s.t - shared.idle_since() >= kQuietFor;
    // What explains descriptors and threads now: a fresh status of this process.
    index.poll();
    s.relay_open = index.open_connections();
    // The status counts are used only when they come from the same generation and are less than
    // kScanEvery + 1 = 3 s old; otherwise recorders and writing keep the Sample's defaults.
    if (last_status.generation == generation && s.t - last_status.t < kScanEvery + 1) {
      s.recorders = last_status.recorders;
      s.writing = last_status.writing;
    }
    // The sample is stored only when sample_process succeeds.
    if (sample_process(service.pid(), s)) lifetimes.back().samples.push_back(s);
  }

 private:
  // The latest record status: how many recorders and files being written.
  struct StatusSummary {
    double t = -1;
    int generation = 0;
    int recorders = 0, writing = 0;
  } last_status;
};

std::string join(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  // The first part gets no separator before it.
  for (const auto& p : parts) out += (out.empty() ? "" : sep) + p;
  return out;
}

std::vector<std::string> texts(const std::vector<Finding>& findings) {
  std::vector<std::string> out;
  for (const auto& f : findings) {
    char stamp[32];
    // Uses the same mm:ss stamp as say, but takes the time from the finding.
    std::snprintf(stamp, sizeof stamp, "[%02d:%02d] ", static_cast<int>(f.t) / 60, static_cast<int>(f.t) % 60);
    out.push_back(stamp + f.what);
  }
  return out;
}

}  // namespace

int soak_main() {
  const double minutes = std::stod(env_or("SOAK_MINUTES", "30"));
  // Without SOAK_SEED, a value from random_device is turned into text and parsed back, so both
  // paths share the stoull step.
  const std::uint64_t seed = std::stoull(env_or("SOAK_SEED", std::to_string(std::random_device{}())));
  const fs::path stage = VORLAINE_STAGE_DIR;
  Run run;
  run.out = fs::absolute(env_or("SOAK_OUT", (stage.parent_path() / "soak-run").string()));
  // The work folder is emptied at each start, so an earlier run's recordings and logs are gone.
  fs::remove_all(run.out);
  fs::create_directories(run.out);
  say("soak: " + std::to_string(kCameras) + " cameras for " + env_or("SOAK_MINUTES", "30") + " min, seed " +
      std::to_string(seed) + ", work folder " + run.out.string());
  Random random(seed);
  Tally tally;
  const auto cameras = make_cameras();

  // The simulator: a program of its own, so that killing the service leaves it running.
  auto pki = testing::make_test_pki(run.out / "pki");
  // The app secret and the player salt get fresh random hex on each run.
  std::map<std::string, std::string> keys = {{"VARO_APP_KEY", "SoakAppKey0001"},
                                             {"VARO_APP_SECRET", "soak-app-secret-" + random_hex(12)},
                                             {"VARO_PRODUCT_KEY", "5e1f0c3a-9b2"},
                                             {"VARO_WEBPLAYER_SECRET", "soak-player-salt-" + random_hex(12)}};
  Child sim;
  const fs::path body_log = run.out / "relay-bodies.log";
  // A low video bitrate keeps 16 cameras light; the G.711 audio adds 64 kbit/s each.
  sim.spawn({VENDOR_SIM_PROGRAM, "--cert", pki.leaf_cert.string(), "--key", pki.leaf_key.string(), "--auto-confirm-ms", "300",
             "--body-log", body_log.string(), "--camera-kbit", "48"},
            keys, run.out / "sim.log");
  std::string base;
  try {
    // The simulator's base URL is the text after "listening on " on that line; the wait lasts up
    // to 120 s.
    base = wait_for_line(run.out / "sim.log", "listening on ", 120, sim);
  } catch (const std::exception& e) {
    std::cerr << "soak: the simulator did not start: " << e.what() << "\n";
    return 2;
  }
  SimControl sim_ctl(base, pki.ca_cert.string());
  // The port is the number after the last colon of the base URL.
  const unsigned short sim_port = static_cast<unsigned short>(std::stoi(base.substr(base.rfind(':') + 1)));
  sim_ctl.call("PUT", "/__sim/devices", device_list(cameras, "127.0.0.1", sim_port));
  Json relays = Json::object();
  // Every camera's relay points at the simulator's own port.
  for (const auto& c : cameras) relays[c.id] = Json{{"privateip", "127.0.0.1"}, {"relayport", sim_port}};
  sim_ctl.call("PUT", "/__sim/relays", relays);

  // The service from a private copy of the install root.
  run.root = run.out / "root";
  fs::create_directories(run.root);
  // Copies the server and web parts, so the service runs from run.root and writes nothing into the
  // stage folder.
  for (const char* part : {"server", "web"})
    fs::copy(stage / part, run.root / part, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  run.service_env = keys;
  run.service_env["VARO_GATEWAY_BASE"] = base;
  run.service_env["VARO_WEBPLAYER_BASE"] = base;
  run.service_env["VARO_CA_FILE"] = pki.ca_cert.string();
  // Login runs only when the start succeeded, because of the short-circuit.
  if (!run.start_service() || !run.login()) {
    std::cerr << "soak: the service did not start or log in\n" << read_from(run.out / "service.log", 0) << "\n";
    return 2;
  }
  FaultPlan plan;
  plan.root_a = (run.out / "recordings-a").string();
  plan.root_b = (run.out / "recordings-b").string();
  // Quotas of one to two minutes of all cameras (about 16 MiB a minute): the
  // quota pass deletes all the time, and some of its passes find every closed
  // file over the quota.
  plan.storage_gb = {0.01, 0.015, 0.02, 0.03};
  {
    std::vector<std::string> all;
    for (const auto& c : cameras) all.push_back(c.id);
    std::string detail;
    // The run begins on root_a with all cameras, 1-minute segments and a 0.015 GB quota.
    Json first = {{"record_dir", plan.root_a}, {"selected_device_ids", all}, {"segment_minutes", 1},
                  {"storage_gb", 0.015}, {"reserve_percent", 10}};
    if (!FaultInjector::put_settings(run.shared, first, detail)) {
      std::cerr << "soak: the first settings were refused: " << detail << "\n";
      return 2;
    }
  }

  BodyIndex index(body_log);
  Scanner scanner(run.shared, index, cameras, run.out / "scanner-trace.log");
  // Runs shorter than 10 minutes shorten the load's pauses to 0.6 of their length.
  const double scale = minutes < 10 ? 0.6 : 1.0;
  FaultInjector faults(run.shared, tally, random, sim_ctl, cameras, plan);
  Load load(run.shared, tally, random, scale);
  faults.start();
  load.start();

  // Kills: every three to six minutes; a short run gets one near its middle.
  // SOAK_KILLS=0 leaves the service running for the whole run (a long
  // lifetime shows whether memory levels off).
  const double begin = now_s(), end = begin + minutes * 60;
  std::vector<double> kills;
  const bool kills_off = env_or("SOAK_KILLS", "1") == "0";
  // The empty branch leaves the kill list empty.
  if (kills_off) {
  } else if (minutes <= 8) {
    // For example, an 8-minute run gets one kill at 216 s.
    kills.push_back(begin + minutes * 60 * 0.45);
  } else {
    // For example, in a 30-minute run the first kill falls between 180 and 360 s after the start,
    // and each later one 180 to 360 s after the last, as long as it is before end - 120 = 1680 s.
    for (double t = begin + 180 + random.uniform() * 180; t < end - 120; t += 180 + random.uniform() * 180) kills.push_back(t);
  }
  say("recording started; " + std::to_string(kills.size()) + " restarts planned");

  bool resuming = false;
  double resume_deadline = 0, next_scan = now_s(), next_sample = now_s(), next_progress = begin + 60, next_login = 0;
  std::size_t kill_index = 0;
  // Quiet is set first, so the fault thread queues nothing while queued faults are cleared. The
  // kill comes next, then the scanner is told. Resume latency is measured from the new lifetime's
  // start, with a deadline of 60 + 20 = 80 s.
  auto restart = [&](bool injected) {
    run.shared.set_quiet_vendor(true);
    try {
      sim_ctl.call("DELETE", "/__sim/faults");
      sim_ctl.call("DELETE", "/__sim/live/faults");
    } catch (const std::exception&) {
    }
    if (injected) {
      run.kill_service();
      tally.add("kills");
    }
    scanner.note_kill();
    if (!run.start_service()) {
      say("the service did not start again");
      // On a failed start, quiet_vendor stays set and resuming is not changed.
      return;
    }
    scanner.expect_resume(run.lifetimes.back().started);
    resuming = true;
    resume_deadline = now_s() + kWatchTick + kResumeGrace;
  };

  while (now_s() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    // The child is reaped while Shared still says up. kill_service clears up first, so injected
    // kills do not land here.
    if (!run.service.running() && run.shared.service().up) {
      const std::string how = run.service.exit_text();
      run.unexpected_exits.push_back(how);
      say("the service ended on its own: " + how);
      run.lifetimes.back().ended = now_s();
      auto s = run.shared.service();
      s.up = false;
      run.shared.set_service(s);
      restart(false);
    }
    // A due kill waits while a resume is in progress, so two restarts never overlap.
    if (kill_index < kills.size() && now_s() >= kills[kill_index] && !resuming) {
      ++kill_index;
      say("kill -9 and restart #" + std::to_string(kill_index));
      restart(true);
    }
    if (now_s() >= next_scan) {
      next_scan = now_s() + kScanEvery;
      // The body index is polled first, so the scanner judges segments against the latest relay
      // log.
      index.poll();
      scanner.scan([&] { return run.current_files(); });
    }
    // A resume ends when the scanner waits for no camera or the deadline has passed, and then only
    // after a successful login; a failed login is retried after 3 s.
    if (resuming && (scanner.waiting().empty() || now_s() > resume_deadline)) {
      if (now_s() >= next_login && run.login()) {
        resuming = false;
        run.shared.set_quiet_vendor(false);
        auto& r = scanner.resumes().back();
        double worst = 0;
        // The progress line reports the slowest camera's latency for this restart.
        for (const auto& [id, s] : r.latency) worst = std::max(worst, s);
        say("recording resumed for " + std::to_string(r.latency.size()) + "/" + std::to_string(r.expected) +
            " cameras, slowest after " + std::to_string(static_cast<int>(worst)) + " s");
      } else {
        next_login = now_s() + 3;
      }
    }
    if (now_s() >= next_sample) {
      next_sample = now_s() + kSampleEvery;
      run.sample(index);
    }
    if (now_s() >= next_progress) {
      next_progress += 60;
      const auto& samples = run.lifetimes.back().samples;
      std::ostringstream line;
      line << "segments checked " << scanner.segments_checked << " (bad " << scanner.bad_segments.size() << "), files "
           << scanner.files_now() << ", deleted " << scanner.deleted_files << ", relay connections " << index.connections()
           << ", conversions " << tally.get("conversions ok") << ", previews " << tally.get("previews ok") << ", kills "
           << tally.get("kills");
      if (!samples.empty())
        line << ", rss " << samples.back().rss_kb / 1024 << " MiB, fds " << samples.back().fds << ", threads "
             << samples.back().threads;
      say(line.str());
    }
  }

  // The end: no more harm, a quiet stretch for the last samples, then a last kill and the final checks.
  say("stopping faults and load");
  faults.stop();
  load.stop();
  try {
    sim_ctl.call("DELETE", "/__sim/faults");
    sim_ctl.call("DELETE", "/__sim/live/faults");
  } catch (const std::exception&) {
  }
  // A quiet stretch of 4 + 8 = 12 s with samples every 2 s, after the load has stopped.
  for (double until = now_s() + kQuietFor + 8; now_s() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (now_s() >= next_sample) {
      next_sample = now_s() + 2;
      run.sample(index);
    }
  }
  // An exit during the quiet stretch still counts as unexpected.
  if (!run.service.running() && run.shared.service().up) run.unexpected_exits.push_back(run.service.exit_text());
  index.poll();
  // One last scan while the service runs, then the kill, and after 2 s the final pass.
  scanner.scan([&] { return run.current_files(); });
  run.kill_service();
  scanner.note_kill();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  scanner.final_pass();
  Json secrets, violations;
  try {
    // Fetched before the simulator ends. If this fails, both stay null, and their rows fail
    // because secrets is not an object and violations is not an array.
    secrets = sim_ctl.call("GET", "/__sim/secrets");
    violations = sim_ctl.call("GET", "/__sim/violations")["violations"];
  } catch (const std::exception& e) {
    say(std::string("simulator control failed at the end: ") + e.what());
  }
  sim.terminate(10000);

  write_samples(run.lifetimes, (run.out / "samples.csv").string());

  // ---- the checks ----
  Report report;
  const std::string log = read_from(run.out / "service.log", 0);

  report.row("service never exited on its own", std::to_string(run.unexpected_exits.size()) + " unexpected exits, " +
                                                     std::to_string(tally.get("kills")) + " injected kills",
             run.unexpected_exits.empty(), run.unexpected_exits);
  {
    std::vector<std::string> found;
    for (const char* pattern : {"AddressSanitizer", "LeakSanitizer", "ThreadSanitizer", "UndefinedBehaviorSanitizer",
                                "runtime error:", "terminate called", "Aborted", "Segmentation fault", "stack smashing",
                                "double free", "free(): invalid", "corrupted size", "Assertion `"})
      if (log.find(pattern) != std::string::npos) found.push_back(pattern);
    report.row("no sanitizer or abort output in the log",
               found.empty() ? std::to_string(log.size() / 1024) + " KiB of log clean" : join(found, ", "), found.empty(),
               found);
  }
  {
    std::ostringstream v;
    v << scanner.segments_checked << " checked (" << scanner.checked_in_run << " when closed, rest at the end): "
      << scanner.segments_ok << " whole, " << scanner.header_only << " header only, " << scanner.truncated_at_kill
      << " cut off at a kill; " << scanner.bad_segments.size() << " bad; " << scanner.deleted_unchecked
      << " deleted before a check";
    report.row("segments = 1 header + bodies of one connection", v.str(),
               scanner.bad_segments.empty() && scanner.segments_ok > 0, texts(scanner.bad_segments));
  }
  report.row("one connection's segments continue each other",
             std::to_string(scanner.rotation_faults.size()) + " gaps or repeats", scanner.rotation_faults.empty(),
             texts(scanner.rotation_faults));
  report.row("no segment file overwritten",
             std::to_string(scanner.scans) + " scans, " + std::to_string(scanner.overwrites.size()) + " overwrites",
             scanner.overwrites.empty(), texts(scanner.overwrites));
  report.row("deletions: quota pass only, oldest first, never open",
             std::to_string(scanner.deleted_files) + " files (" + std::to_string(scanner.deleted_bytes / (1024 * 1024)) +
                 " MiB) deleted, " + std::to_string(scanner.bad_deletions.size()) + " wrong; " +
                 std::to_string(scanner.deleted_caches) + " conversion caches deleted; " +
                 std::to_string(scanner.current_seen) + " files seen being written",
             scanner.bad_deletions.empty() && scanner.deleted_files > 0, texts(scanner.bad_deletions));
  {
    // 60 + 20 = 80 s, the same bound as the resume deadline.
    const double limit = kWatchTick + kResumeGrace;
    std::vector<std::string> late;
    double worst = 0;
    for (const auto& r : scanner.resumes()) {
      for (const auto& [id, s] : r.latency) worst = std::max(worst, s);
      if (r.latency.size() < r.expected)
        late.push_back("restart at " + std::to_string(static_cast<int>(r.started_at)) + " s: " +
                       std::to_string(r.expected - r.latency.size()) + " cameras did not resume");
      for (const auto& [id, s] : r.latency)
        if (s > limit) late.push_back("restart at " + std::to_string(static_cast<int>(r.started_at)) + " s: " + id + " after " + std::to_string(s) + " s");
    }
    std::ostringstream v;
    v << scanner.resumes().size() << " restarts, slowest camera " << static_cast<int>(worst) << " s (limit "
      << static_cast<int>(limit) << " s)";
    report.row("recording resumes after each restart", v.str() + (kills_off ? " (no kills: SOAK_KILLS=0)" : ""),
               late.empty() && (!scanner.resumes().empty() || kills_off), late);
  }
  // The "zombie children" metric gets its own wording; a metric that was not judged fails.
  for (const auto& r : judge_flat(run.lifetimes))
    report.row(r.metric == "zombie children" ? "no zombie child lingers" : r.metric + " flat after warm-up", r.value,
               r.pass && r.judged);
  {
    std::vector<std::string> leaked;
    std::vector<std::string> secret_list = run.shared.cookies();
    if (secrets.is_object()) {
      for (const auto& k : secrets["keys"]) secret_list.push_back(k.get<std::string>());
      for (const auto& t : secrets["tokens"]) secret_list.push_back(t.get<std::string>());
    }
    for (const auto& s : secret_list)
      if (!s.empty() && log.find(s) != std::string::npos) leaked.push_back(s.substr(0, 6) + "...");
    for (const char* marker : {"sdToken=", "token=", "AuthorizationToken"})
      if (log.find(marker) != std::string::npos) leaked.push_back(marker);
    report.row("no token or secret in the log",
               std::to_string(secret_list.size()) + " secrets searched, " + std::to_string(leaked.size()) + " found",
               leaked.empty() && secrets.is_object(), leaked);
  }
  {
    std::vector<std::string> rules;
    if (violations.is_array())
      for (const auto& v : violations) rules.push_back(v.value("path", "") + ": " + v.value("rule", "") + " " + v.value("detail", ""));
    report.row("simulator saw no protocol violation", std::to_string(rules.size()) + " violations",
               violations.is_array() && rules.empty(), rules);
  }
  {
    std::ostringstream v;
    long long total = 0;
    // Sums every tally key starting with relay, vendor or settings, including "settings refused or
    // failed".
    for (const auto& [k, n] : tally.counts)
      if (k.starts_with("relay ") || k.starts_with("vendor ") || k.starts_with("settings ")) {
        v << (total ? ", " : "") << k << " " << n;
        total += n;
      }
    report.row("faults injected", v.str(), total > 0);
  }
  {
    std::ostringstream v;
    v << tally.get("conversions ok") << " ok, " << tally.get("conversions of deleted segments") << " of deleted segments, "
      << tally.get("conversions of segments not on disk yet") << " of segments with nothing on disk yet, "
      << tally.get("conversions cut off") << " cut off by kills, " << tally.get("conversions failed") << " failed";
    report.row("playback conversions", v.str(), tally.get("conversions ok") > 0 && tally.get("conversions failed") == 0);
  }
  {
    std::ostringstream v;
    v << tally.get("previews ok") << " streamed FLV, " << tally.get("previews without stream") << " without a stream, "
      << tally.get("previews cut off") << " cut off";
    report.row("preview viewers", v.str(), tally.get("previews ok") > 0);
  }
  const bool ok = report.print();
  return ok ? 0 : 1;
}

int main() {
  // With SIGPIPE ignored, a write to a closed socket returns an error instead of ending the
  // driver.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    return soak_main();
  } catch (const std::exception& e) {
    // Escaping exceptions exit with 2, like the start failures; failed checks exit with 1.
    std::cerr << "soak: " << e.what() << std::endl;
    return 2;
  }
}
