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
  // The run's state then (-1: not known): live connections the relay has
  // open, recorders and segments being written as the service reported them.
  int relay_open = -1, recorders = -1, writing = -1;
  bool explained() const { return relay_open >= 0 && recorders >= 0 && writing >= 0; }
  long other_fds() const { return fds - 4L * relay_open - writing; }
  long other_threads() const { return threads - 2L * relay_open - recorders; }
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

// The growth checks over all lifetimes (see the header comment). Open
// descriptors and threads are judged after taking away what the run's state
// explains at that moment and may rightly vary: per live connection the relay
// has open to the service (recorders and preview proxies alike) its socket,
// the three descriptors of its own event loop (epoll, eventfd, timerfd), its
// thread and the name-lookup thread of that loop; one file per segment being
// written; one thread per recorder. What remains (listening socket, HTTP
// workers, the vendor connection pool, logs...) must stay flat.
std::vector<FlatResult> judge_flat(const std::vector<Lifetime>& lifetimes);

// Every sample as CSV, for a look afterwards.
void write_samples(const std::vector<Lifetime>& lifetimes, const std::string& file);

}  // namespace vorlaine::soak
