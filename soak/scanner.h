// Watches the recording folders from outside the service: every scan lists
// the recording files of every root the run used and compares with the scan
// before. It finds
//  - overwrites: a path whose inode changed, that shrank, whose first bytes or
//    earlier bytes changed, or that came back after it was deleted;
//  - deletions, judged against what only the quota pass may do: in the
//    recording root of that moment, while the root was over the quota, the
//    oldest (by modification time, as the service orders them) first, never a
//    file the service reported as being written (or that looked written);
//  - the content of each segment once it is closed, and of every segment
//    left at the end, against the relay's record (body_index.h);
//  - after a restart, when each selected camera has a new growing segment.
#pragma once

#include "body_index.h"
#include "common.h"

#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vorlaine::soak {

struct Finding {
  double t;
  std::string what;
};

class Scanner {
 public:
  // `trace`: a file that gets one line per deletion and per failed check, for a look afterwards.
  Scanner(Shared& shared, BodyIndex& index, std::vector<Camera> cameras, const fs::path& trace);

  // The files the service reports as being written (record status); nullopt
  // when the driver cannot ask (no session).
  using Status = std::function<std::optional<std::set<std::string>>()>;
  // One scan. The status is asked right after the listing, so a file missing
  // from the listing that it still names was gone while being written; a
  // file it names that is not there is looked at again, and asked about again.
  void scan(const Status& status);
  // Right after a kill: the files that may have been open (the newest of each
  // camera folder) may end with a cut-off body.
  void note_kill();
  // Right after a start: each camera selected now must get a new growing segment.
  void expect_resume(double started_at);
  // Cameras still waiting since the last start; empty when all resumed.
  std::vector<std::string> waiting() const;
  // The latency of the latest resume per camera (seconds), after all resumed.
  struct Resume {
    double started_at;
    std::map<std::string, double> latency;  // per camera; missing: never resumed
    std::size_t expected = 0;
  };
  const std::vector<Resume>& resumes() const { return resumes_; }

  // Final content pass over every segment that is still there.
  void final_pass();

  // Results.
  std::vector<Finding> overwrites, bad_deletions, bad_segments, rotation_faults;
  long long deleted_files = 0, deleted_bytes = 0, deleted_caches = 0, scans = 0;
  long long segments_checked = 0, segments_ok = 0, header_only = 0, truncated_at_kill = 0;
  long long checked_in_run = 0, deleted_unchecked = 0;
  long long current_seen = 0;  // files named as being written that the listing held: the names match
  std::size_t files_now() const { return last_.files.size(); }

 private:
  struct File {
    std::string root, camera, device;
    bool segment = false;
    std::uint64_t inode = 0;
    std::uintmax_t size = 0;
    double mtime = 0;
    std::size_t head_len = 0;
    std::uint64_t head = 0;  // digest of the first head_len bytes
    std::uint64_t tail = 0;  // digest of the 4 KiB before `size`
    double grew_at = -1;     // scan time of the latest growth
    std::uintmax_t checked_size = ~std::uintmax_t(0);
    int verdict = -1;
  };
  struct Listing {
    double t = 0;
    int generation = 0;
    std::map<std::string, File> files;
    std::set<std::string> current;
    std::map<std::string, std::string> newest;  // root/camera -> newest segment path
  };

  std::map<std::string, File> list_now();
  void compare_file(const std::string& path, File& now, const File& before);
  void judge_deletions(const Listing& before, const Listing& now, const std::vector<std::string>& gone);
  void check_content(const std::string& path, File& f, bool final);
  void track_resume(const Listing& now);
  std::string device_of_folder(const std::string& folder) const;

  Shared& shared_;
  BodyIndex& index_;
  std::ofstream trace_;
  std::vector<Camera> cameras_;
  Listing last_;
  std::set<std::string> deleted_paths_;
  std::set<std::string> kill_open_;
  // Per connection: validated spans (first, end, path) for the rotation check.
  std::map<std::size_t, std::map<std::size_t, std::pair<std::size_t, std::string>>> spans_;
  std::map<std::string, std::set<std::string>> seen_by_camera_;  // root/camera -> every segment path seen
  std::vector<Resume> resumes_;
  std::map<std::string, std::set<std::string>> resume_before_;  // camera -> segment paths at the start
  std::set<std::string> resume_waiting_;
};

}  // namespace vorlaine::soak
