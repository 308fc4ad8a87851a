// Resource samples of the running service from /proc: resident and peak
// memory, open descriptors, threads, child processes (ffmpeg conversions) and
// zombies among them, grouped by process lifetime (every restart begins a new
// group). The check compares, inside each lifetime, the last part of it with
// the first minutes after warm-up, using samples taken while the driver had
// no request in flight, so that a conversion or a viewer in progress does not
// count as growth.
#pragma once

#include <string>
#include <vector>

namespace vorlaine::soak {

struct Sample {
  double t = 0;       // run time
  double age = 0;     // seconds since this process started
  bool quiet = false; // no driver request in flight for a few seconds
  long rss_kb = 0, hwm_kb = 0;
  int fds = 0, threads = 0, children = 0, zombies = 0;
};

struct Lifetime {
  int generation = 0;
  int pid = 0;
  double started = 0, ended = -1;
  std::vector<Sample> samples;
};

// One sample of `pid`; false when the process is gone.
bool sample_process(int pid, Sample& out);

struct FlatResult {
  std::string metric;
  bool pass = true;
  bool judged = false;  // at least one lifetime long enough
  std::string value;    // numbers for the table
};

// The growth checks over all lifetimes (see the header comment).
std::vector<FlatResult> judge_flat(const std::vector<Lifetime>& lifetimes);

}  // namespace vorlaine::soak
