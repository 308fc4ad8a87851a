#include "scanner.h"

#include "base/fs.h"
#include "sim/body_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace vorlaine::soak {
namespace {

constexpr std::size_t kEdge = 4096;  // bytes compared at the start and before the old end

bool digits(const std::string& s, std::size_t from, std::size_t n) {
  if (s.size() < from + n) return false;
  for (std::size_t i = from; i < from + n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

bool date_folder(const std::string& n) { return n.size() == 10 && digits(n, 0, 4) && n[4] == '-' && digits(n, 5, 2) && n[7] == '-'; }

// The names the quota pass counts: segments and their conversion caches.
bool recording_file(const std::string& n, bool& segment) {
  if (!digits(n, 0, 6)) return false;
  const std::string rest = n.substr(6);
  segment = rest == ".flv";
  return segment || rest == ".flv.play.mp4" || rest == ".flv.play.mp4.meta";
}

std::uint64_t digest_range(const std::string& path, std::uintmax_t from, std::size_t len) {
  std::string buf(len, '\0');
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  ssize_t n = ::pread(fd, buf.data(), len, static_cast<off_t>(from));
  ::close(fd);
  buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return sim::body_digest(buf);
}

double mtime_of(const struct stat& st) {
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

// "date/name" of a segment path, for ordering one camera's segments by time.
std::string when_of(const std::string& path) {
  fs::path p(path);
  return p.parent_path().filename().string() + "/" + p.filename().string();
}

}  // namespace

Scanner::Scanner(Shared& shared, BodyIndex& index, std::vector<Camera> cameras, const fs::path& trace)
    : shared_(shared), index_(index), trace_(trace), cameras_(std::move(cameras)) {}

std::string Scanner::device_of_folder(const std::string& folder) const {
  for (const auto& c : cameras_)
    if (folder.size() > c.id.size() && folder.ends_with("_" + c.id)) return c.id;
  return "";
}

std::map<std::string, Scanner::File> Scanner::list_now() {
  std::map<std::string, File> out;
  std::set<std::string> roots;
  for (const auto& r : shared_.roots()) roots.insert(r.root);
  for (const auto& root : roots) {
    std::error_code ec;
    for (fs::directory_iterator cam(root, ec), end; !ec && cam != end; cam.increment(ec)) {
      const std::string camera = cam->path().filename().string();
      const std::string device = device_of_folder(camera);
      if (device.empty()) continue;
      std::error_code e2;
      for (fs::directory_iterator date(cam->path(), e2); !e2 && date != end; date.increment(e2)) {
        if (!date_folder(date->path().filename().string())) continue;
        std::error_code e3;
        for (fs::directory_iterator f(date->path(), e3); !e3 && f != end; f.increment(e3)) {
          bool segment = false;
          if (!recording_file(f->path().filename().string(), segment)) continue;
          struct stat st {};
          const std::string path = f->path().string();
          if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
          File file;
          file.root = root;
          file.camera = camera;
          file.device = device;
          file.segment = segment;
          file.inode = st.st_ino;
          file.size = static_cast<std::uintmax_t>(st.st_size);
          file.mtime = mtime_of(st);
          out.emplace(path, std::move(file));
        }
      }
    }
  }
  return out;
}

void Scanner::compare_file(const std::string& path, File& now, const File& before) {
  now.head_len = before.head_len;
  now.head = before.head;
  now.tail = before.tail;
  now.grew_at = before.grew_at;
  now.checked_size = before.checked_size;
  now.verdict = before.verdict;
  const double t = now_s();
  if (now.size > before.size) now.grew_at = t;
  // Conversion caches are replaced on purpose (a forced conversion renames a new one into place).
  if (!now.segment) return;
  if (now.inode != before.inode) {
    overwrites.push_back({t, path + ": replaced by another file (inode " + std::to_string(before.inode) + " -> " +
                                 std::to_string(now.inode) + ")"});
  }
  if (now.size < before.size) {
    overwrites.push_back({t, path + ": shrank from " + std::to_string(before.size) + " to " + std::to_string(now.size)});
    return;
  }
  if (now.size == before.size && now.mtime == before.mtime) return;
  // The first bytes and the bytes before the old end must be as they were.
  if (digest_range(path, 0, before.head_len) != before.head)
    overwrites.push_back({t, path + ": its first " + std::to_string(before.head_len) + " bytes changed"});
  const std::uintmax_t from = before.size > kEdge ? before.size - kEdge : 0;
  if (digest_range(path, from, static_cast<std::size_t>(before.size - from)) != before.tail)
    overwrites.push_back({t, path + ": bytes before its earlier end (" + std::to_string(before.size) + ") changed"});
  now.head_len = static_cast<std::size_t>(std::min<std::uintmax_t>(now.size, kEdge));
  if (now.head_len != before.head_len) now.head = digest_range(path, 0, now.head_len);
  const std::uintmax_t nfrom = now.size > kEdge ? now.size - kEdge : 0;
  now.tail = digest_range(path, nfrom, static_cast<std::size_t>(now.size - nfrom));
}

void Scanner::scan(const Status& status) {
  Listing now;
  now.t = now_s();
  now.generation = shared_.service().generation;
  now.files = list_now();
  const auto current = status();
  if (current) now.current = *current;
  // A file being written that is not there at all: created and deleted
  // between two scans, say. Named again by a second answer and still missing,
  // it was gone while it was being written (a recorder names its file from
  // its creation to after its close, and never again).
  std::vector<std::string> missing;
  for (const auto& path : now.current) {
    std::error_code ec;
    if (now.files.count(path)) ++current_seen;
    else if (!fs::exists(path, ec)) missing.push_back(path);
  }
  if (!missing.empty()) {
    const auto again = status();
    for (const auto& path : missing) {
      std::error_code ec;
      if (again && again->count(path) && !fs::exists(path, ec) && !deleted_paths_.count(path) && !last_.files.count(path)) {
        bad_deletions.push_back({now.t, path + ": the file being written is gone (never seen by a scan)"});
        trace_ << now.t << " gone while written, never seen: " << path << "\n";
        deleted_paths_.insert(path);
      }
    }
  }
  ++scans;
  for (auto& [path, f] : now.files) {
    auto it = last_.files.find(path);
    if (it != last_.files.end()) {
      compare_file(path, f, it->second);
      continue;
    }
    if (f.segment && deleted_paths_.count(path)) overwrites.push_back({now.t, path + ": created again after it was deleted"});
    f.head_len = static_cast<std::size_t>(std::min<std::uintmax_t>(f.size, kEdge));
    f.head = digest_range(path, 0, f.head_len);
    const std::uintmax_t from = f.size > kEdge ? f.size - kEdge : 0;
    f.tail = digest_range(path, from, static_cast<std::size_t>(f.size - from));
    if (f.segment) seen_by_camera_[f.device].insert(path);
  }
  for (const auto& [path, f] : now.files) {
    if (!f.segment) continue;
    auto& newest = now.newest[f.root + "/" + f.camera];
    if (newest.empty() || when_of(path) > when_of(newest)) newest = path;
  }
  std::vector<std::string> gone;
  for (const auto& [path, f] : last_.files)
    if (!now.files.count(path)) gone.push_back(path);
  if (!gone.empty()) judge_deletions(last_, now, gone);
  trace_.flush();

  // Contents of closed segments: not the newest of their camera folder, and
  // unchanged since the scan before.
  for (auto& [path, f] : now.files) {
    if (!f.segment || f.checked_size == f.size) continue;
    if (now.newest[f.root + "/" + f.camera] == path) continue;
    auto before = last_.files.find(path);
    if (before == last_.files.end() || before->second.size != f.size) continue;
    check_content(path, f, false);
  }
  track_resume(now);
  last_ = std::move(now);
}

void Scanner::judge_deletions(const Listing& before, const Listing& now, const std::vector<std::string>& gone) {
  const auto roots = shared_.roots();
  const auto quotas = shared_.quotas();
  // What the root held when a pass began is at most what it holds now, plus
  // what went (caches too: the service counts them), plus what the files that
  // went had gained since the scan before: a segment still being written then
  // may have grown by its write buffer (256 KiB) and a few seconds of stream.
  std::map<std::string, std::int64_t> deleted_in_root, used_now, growth;
  std::map<std::string, int> caches_in_root, segments_in_root;
  for (const auto& [path, f] : now.files) used_now[f.root] += static_cast<std::int64_t>(f.size);
  for (const auto& path : gone) {
    const File& x = before.files.at(path);
    trace_ << now.t << " deleted " << path << " size " << x.size << " mtime " << std::fixed << x.mtime
           << std::defaultfloat << (before.current.count(path) ? " current-before" : "") << "\n";
    deleted_in_root[x.root] += static_cast<std::int64_t>(x.size);
    const auto newest = before.newest.find(x.root + "/" + x.camera);
    if (x.segment && newest != before.newest.end() && newest->second == path) growth[x.root] += 320 * 1024;
    // Conversion caches are also removed by a forced conversion (its record
    // first, then the cache replaced): only segments are judged here.
    if (!x.segment) {
      ++deleted_caches;
      ++caches_in_root[x.root];
      continue;
    }
    deleted_paths_.insert(path);
    ++segments_in_root[x.root];
    ++deleted_files;
    deleted_bytes += static_cast<long long>(x.size);
    if (x.checked_size != x.size) ++deleted_unchecked;

    // Only in the recording root of that moment.
    bool active = false;
    for (const auto& r : roots)
      if (r.root == x.root && r.from <= now.t && r.to + 5 >= before.t) active = true;  // 5 s: the answer's way back
    if (!active) bad_deletions.push_back({now.t, path + ": deleted outside the recording root of the moment"});

    // Never the file being written. The record status is read right after
    // the listing: a recorder that still names a file that is gone had it
    // open when it went (a recorder names its file from before it is created
    // until after it is closed, and never names it again).
    if (now.current.count(path))
      bad_deletions.push_back({now.t, path + ": deleted while the service reports it as being written"});

    // Oldest first: no closed file that is older stayed behind.
    for (const auto& [ypath, y] : now.files) {
      if (y.root != x.root) continue;
      auto yb = before.files.find(ypath);
      if (yb == before.files.end()) continue;
      if (yb->second.size != y.size || yb->second.mtime != y.mtime) continue;  // written meanwhile: maybe open
      if (before.current.count(ypath) || now.current.count(ypath)) continue;
      if (y.segment && ((before.newest.count(y.root + "/" + y.camera) && before.newest.at(y.root + "/" + y.camera) == ypath) ||
                        (now.newest.count(y.root + "/" + y.camera) && now.newest.at(y.root + "/" + y.camera) == ypath)))
        continue;  // maybe open (a stalled stream): protected
      if (y.mtime < x.mtime - 0.001) {
        bad_deletions.push_back({now.t, path + " (mtime " + std::to_string(x.mtime) + ") deleted before the older " + ypath +
                                           " (mtime " + std::to_string(y.mtime) + ")"});
        break;
      }
    }
  }
  // Only while over the quota (the smallest quota of the window).
  for (const auto& [root, bytes] : deleted_in_root) {
    if (segments_in_root[root] == 0) continue;  // only caches went: maybe a conversion's doing
    std::int64_t quota = -1;
    for (const auto& q : quotas)
      if (q.from <= now.t && q.to >= before.t && (quota < 0 || q.bytes < quota)) quota = q.bytes;
    const std::int64_t at_most = used_now[root] + bytes + growth[root];
    trace_ << now.t << " root " << root << " now " << used_now[root] << " deleted " << bytes << " growth "
           << growth[root] << " quota " << quota << "\n";
    if (quota >= 0 && at_most < quota)
      bad_deletions.push_back({now.t, root + ": " + std::to_string(bytes) + " bytes deleted (" +
                                          std::to_string(caches_in_root[root]) + " caches among them) while at most " +
                                          std::to_string(at_most) + " of a quota of " + std::to_string(quota) +
                                          " were used"});
  }
}

void Scanner::check_content(const std::string& path, File& f, bool final) {
  std::string content;
  try {
    content = read_file(path);
  } catch (const std::exception&) {
    return;  // deleted meanwhile
  }
  Verdict v = index_.match(f.device, content);
  if (v.kind == Verdict::not_yet && !final) return;  // the log has not caught up: next scan
  if (f.checked_size == ~std::uintmax_t(0)) {
    ++segments_checked;
    if (!final) ++checked_in_run;
  }
  f.checked_size = f.size;
  const int before = f.verdict;
  f.verdict = v.kind;
  // A file may be judged again when it grew (final pass): count it by its latest verdict.
  auto uncount = [&](int kind) {
    if (kind == Verdict::ok) --segments_ok;
    if (kind == Verdict::header_only) --header_only;
    if (kind == Verdict::truncated) --truncated_at_kill;
  };
  if (before >= 0) uncount(before);
  switch (v.kind) {
    case Verdict::ok: ++segments_ok; break;
    case Verdict::header_only: ++header_only; break;
    case Verdict::truncated:
      if (kill_open_.count(path)) {
        ++truncated_at_kill;
      } else {
        f.verdict = Verdict::bad;
        bad_segments.push_back({now_s(), path + ": " + v.detail + " (not a file open at a kill)"});
      }
      break;
    default: bad_segments.push_back({now_s(), path + ": " + v.detail}); break;
  }
  if (v.kind == Verdict::ok || v.kind == Verdict::truncated) spans_[v.connection][v.first] = {v.end, path};
}

void Scanner::note_kill() {
  std::map<std::string, std::string> newest;
  for (const auto& [path, f] : list_now()) {
    if (!f.segment) continue;
    auto& n = newest[f.root + "/" + f.camera];
    if (n.empty() || when_of(path) > when_of(n)) n = path;
  }
  for (const auto& [k, path] : newest) kill_open_.insert(path);
}

void Scanner::expect_resume(double started_at) {
  Resume r;
  r.started_at = started_at;
  resume_waiting_.clear();
  resume_before_.clear();
  const auto files = list_now();
  for (const auto& id : shared_.selected()) {
    resume_waiting_.insert(id);
    auto& before = resume_before_[id];
    for (const auto& [path, f] : files)
      if (f.segment && f.device == id) before.insert(path);
  }
  r.expected = resume_waiting_.size();
  resumes_.push_back(r);
}

void Scanner::track_resume(const Listing& now) {
  if (resume_waiting_.empty() || resumes_.empty()) return;
  Resume& r = resumes_.back();
  const std::string root = shared_.root();
  for (auto it = resume_waiting_.begin(); it != resume_waiting_.end();) {
    bool resumed = false;
    for (const auto& [path, f] : now.files) {
      if (!f.segment || f.device != *it || f.root != root || resume_before_[*it].count(path)) continue;
      if (f.grew_at >= r.started_at) resumed = true;
    }
    if (resumed) {
      r.latency[*it] = now.t - r.started_at;
      it = resume_waiting_.erase(it);
    } else {
      ++it;
    }
  }
}

std::vector<std::string> Scanner::waiting() const { return {resume_waiting_.begin(), resume_waiting_.end()}; }

void Scanner::final_pass() {
  index_.poll();
  Listing now;
  now.t = now_s();
  now.files = list_now();
  for (auto& [path, f] : now.files) {
    auto it = last_.files.find(path);
    if (it != last_.files.end()) compare_file(path, f, it->second);
    if (f.segment && f.checked_size != f.size) check_content(path, f, true);
  }
  last_ = std::move(now);

  // Rotation: one connection's consecutive segments continue each other, as
  // far as both were checked and no segment of that camera lay between them.
  for (const auto& [conn, spans] : spans_) {
    const std::pair<const std::size_t, std::pair<std::size_t, std::string>>* prev = nullptr;
    for (const auto& entry : spans) {
      if (prev) {
        const std::string& a = prev->second.second;
        const std::string& b = entry.second.second;
        const std::size_t a_end = prev->second.first, b_first = entry.first;
        bool adjacent = true;
        for (const auto& [device, paths] : seen_by_camera_) {
          if (!paths.count(a)) continue;
          for (const auto& p : paths)
            if (when_of(p) > when_of(a) && when_of(p) < when_of(b)) adjacent = false;
        }
        if (b_first < a_end)
          rotation_faults.push_back({now_s(), b + " repeats bodies " + std::to_string(b_first) + ".." +
                                                  std::to_string(a_end - 1) + " of connection " + std::to_string(conn) +
                                                  " already in " + a});
        else if (b_first > a_end && adjacent)
          rotation_faults.push_back({now_s(), "bodies " + std::to_string(a_end) + ".." + std::to_string(b_first - 1) +
                                                  " of connection " + std::to_string(conn) + " are in neither " + a +
                                                  " nor the next segment " + b});
      }
      prev = &entry;
    }
  }
}

}  // namespace vorlaine::soak
