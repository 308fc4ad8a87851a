/*
 * Reads a process's memory, descriptor, thread and child counts from /proc into a Sample, judges
 * per-lifetime sample series for growth, and dumps them as CSV. judge_flat compares, for each
 * metric, an early window after warm-up with a late window in every lifetime, then adds a check
 * that zombie children never persist across consecutive samples. Its values separate lifetimes
 * with "; ", which the report table uses as wrap points.
 */
#include "sampler.h"

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace vorlaine::soak {
namespace {

// Entries starting with a dot, including . and .., are skipped; -1 means the directory could not
// be opened, which sample_process treats as the process being gone.
int count_entries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return -1;
  int n = 0;
  while (auto* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

// The children of `pid` and how many of them are zombies.
void children_of(int pid, int& children, int& zombies) {
  children = zombies = 0;
  DIR* d = ::opendir("/proc");
  if (!d) return;
  while (auto* e = ::readdir(d)) {
    // Only numeric names under /proc are processes.
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string text;
    std::getline(stat, text);
    // The command name in parentheses may contain spaces or ')', so state and parent pid are
    // parsed after the last ')'; an empty line, such as from a process that exited after being
    // listed, has none and is skipped.
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid != pid) continue;
    ++children;
    if (state == 'Z') ++zombies;
  }
  ::closedir(d);
}

struct Window {
  double from, to;
};

}  // namespace

bool sample_process(int pid, Sample& out) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  if (!status) return false;
  std::string line;
  while (std::getline(status, line)) {
    // Values are in kB; stol skips the leading whitespace and stops at the unit.
    if (line.starts_with("VmRSS:")) out.rss_kb = std::stol(line.substr(6));
    if (line.starts_with("VmHWM:")) out.hwm_kb = std::stol(line.substr(6));
    // A zombie counts as gone, as does a missing status file.
    if (line.starts_with("State:") && line.find('Z') != std::string::npos) return false;
  }
  out.fds = count_entries("/proc/" + std::to_string(pid) + "/fd");
  out.threads = count_entries("/proc/" + std::to_string(pid) + "/task");
  children_of(pid, out.children, out.zombies);
  // False when the fd directory could not be read, even if status was parsed.
  return out.fds >= 0;
}

std::vector<FlatResult> judge_flat(const std::vector<Lifetime>& lifetimes) {
  struct Metric {
    const char* name;
    long (*get)(const Sample&);
    double factor;  // allowed growth: late <= early * factor + slack
    long slack;
    const char* unit;
    // For counts judged after taking away what the run's state explains: the
    // raw count, shown beside; such a metric uses only samples that know the state.
    long (*raw)(const Sample&) = nullptr;
  };
  // Memory may grow 50% plus 24 MiB, e.g. an early RSS of 100000 kB allows 174576 kB; fds and
  // threads allow 12 over their state-adjusted early value; children may not exceed the early
  // value at all.
  const Metric metrics[] = {
      {"RSS", [](const Sample& s) { return s.rss_kb; }, 1.5, 24 * 1024, "MiB"},
      {"peak RSS", [](const Sample& s) { return s.hwm_kb; }, 1.5, 24 * 1024, "MiB"},
      {"open fds", [](const Sample& s) { return s.other_fds(); }, 1.0, 12, "",
       [](const Sample& s) { return static_cast<long>(s.fds); }},
      {"threads", [](const Sample& s) { return s.other_threads(); }, 1.0, 12, "",
       [](const Sample& s) { return static_cast<long>(s.threads); }},
      {"children", [](const Sample& s) { return static_cast<long>(s.children); }, 1.0, 0, ""},
  };
  std::vector<FlatResult> out;
  for (const auto& m : metrics) {
    FlatResult r;
    r.metric = m.name;
    std::ostringstream value;
    for (const auto& life : lifetimes) {
      if (life.samples.empty()) continue;
      const double length = life.samples.back().age;
      // Lifetimes shorter than 80 s are skipped.
      if (length < 80) continue;  // too short to tell growth from warm-up
      const double warm = std::min(90.0, length * 0.3);
      // For 300 s: warm 90, window min(60, 70) = 60, so early is 90–150 s and late 240–300 s; for
      // 100 s: warm 30, window 23.3, early 30–53.3, late 76.7–100.
      const double window = std::min(60.0, (length - warm) / 3);
      std::vector<long> raw_early, raw_late;
      // Quiet samples when there are some in both windows, else all of them.
      auto pick = [&](double from, double to, bool quiet_only, std::vector<long>* raws = nullptr) {
        std::vector<long> v;
        for (const auto& s : life.samples)
          if (s.age >= from && s.age <= to && (!quiet_only || s.quiet) && (!m.raw || s.explained())) {
            v.push_back(m.get(s));
            if (raws && m.raw) raws->push_back(m.raw(s));
          }
        return v;
      };
      // Quiet filtering applies to both windows or neither, so they stay comparable.
      bool quiet = !pick(warm, warm + window, true).empty() && !pick(length - window, length, true).empty();
      auto early = pick(warm, warm + window, quiet, &raw_early), late = pick(length - window, length, quiet, &raw_late);
      if (early.empty() || late.empty()) continue;
      // Early is the window maximum and late the median, so an early spike raises the limit while
      // a single late spike does not fail.
      const long e = *std::max_element(early.begin(), early.end());
      std::sort(late.begin(), late.end());
      // The peak only grows: its last value counts; for the others the median of the late window.
      const long l = std::string(m.name) == "peak RSS" ? late.back() : late[late.size() / 2];
      const long allowed = static_cast<long>(static_cast<double>(e) * m.factor) + m.slack;
      const bool ok = l <= allowed;
      r.judged = true;
      // A metric fails if any lifetime fails; with no lifetime long enough it stays unjudged and
      // passing.
      r.pass = r.pass && ok;
      auto shown = [&](long x) {
        std::ostringstream s;
        // kB shown as MiB by integer division, so 1500 kB shows as 1.
        if (std::string(m.unit) == "MiB") s << (x / 1024);
        else s << x;
        return s.str();
      };
      // Each lifetime appends e.g. "#2 97->180 (over 169)": early 99328 kB × 1.5 + 24576 = 173568
      // kB, shown as 169.
      value << (value.tellp() > 0 ? "; " : "") << "#" << life.generation << " " << shown(e) << "->" << shown(l)
            << (ok ? "" : " (over " + shown(allowed) + ")");
      // The unadjusted counts follow in parentheses, same max and median rules.
      if (!raw_early.empty() && !raw_late.empty()) {
        std::sort(raw_late.begin(), raw_late.end());
        value << " (all " << *std::max_element(raw_early.begin(), raw_early.end()) << "->" << raw_late[raw_late.size() / 2] << ")";
      }
    }
    r.value = value.str().empty() ? "no lifetime long enough" : value.str();
    if (std::string(m.unit) == "MiB") r.value += " MiB";
    out.push_back(r);
  }
  // Zombies never linger: no sample with a zombie child twice in a row.
  FlatResult z;
  z.metric = "zombie children";
  z.judged = true;
  int worst = 0;
  for (const auto& life : lifetimes) {
    int run = 0;
    for (const auto& s : life.samples) {
      // Counts consecutive samples with a zombie, resetting on any sample without one and at each
      // new lifetime.
      run = s.zombies > 0 ? run + 1 : 0;
      worst = std::max(worst, run);
    }
  }
  // A zombie in one sample passes; two samples in a row fail.
  z.pass = worst < 2;
  z.value = "longest run of samples with a zombie: " + std::to_string(worst);
  out.push_back(z);
  return out;
}

void write_samples(const std::vector<Lifetime>& lifetimes, const std::string& file) {
  std::ofstream out(file);
  // Unknown state fields are written as -1 and quiet as 0 or 1.
  out << "lifetime,pid,t,age,quiet,rss_kb,hwm_kb,fds,threads,children,zombies,relay_open,recorders,writing\n";
  for (const auto& life : lifetimes)
    for (const auto& s : life.samples)
      out << life.generation << "," << life.pid << "," << s.t << "," << s.age << "," << s.quiet << "," << s.rss_kb << ","
          << s.hwm_kb << "," << s.fds << "," << s.threads << "," << s.children << "," << s.zombies << "," << s.relay_open
          << "," << s.recorders << "," << s.writing << "\n";
}

}  // namespace vorlaine::soak
