/*
 * Drives the load's two threads. conversions picks one to four segment files under the current
 * root and requests their playback conversions from parallel threads, waiting for all of them
 * before its next pause. previews first sweeps every selected camera once for each new service
 * generation, and otherwise opens one to three random previews at a time. Each request counts
 * itself as busy in Shared while it runs and sorts its outcome into a Tally key.
 */
#include "load.h"

#include "service_api.h"

#include <sys/stat.h>

#include <algorithm>

namespace vorlaine::soak {
namespace {

// Segments below the root, as "camera/date/name" relative paths, in name order per camera.
std::vector<std::string> segments_in(const std::string& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Only file names of exactly ten characters ending in .flv are taken. Iteration stops at the
    // first error.
    if (name.size() == 10 && name.ends_with(".flv")) out.push_back(fs::relative(it->path(), root).string());
  }
  // Sorting the relative paths groups them by camera folder, then by date, then by name;
  // all.back() is the greatest path in this order.
  std::sort(out.begin(), out.end());
  return out;
}

void sleep_unless(const std::atomic<bool>& stop, double seconds) {
  const double until = now_s() + seconds;
  while (!stop && now_s() < until) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

}  // namespace

Load::Load(Shared& shared, Tally& tally, Random& random, double scale)
    : shared_(shared), tally_(tally), random_(random), scale_(scale) {}

Load::~Load() { stop(); }

void Load::start() {
  conversions_ = std::thread([this] { conversions(); });
  previews_ = std::thread([this] { previews(); });
}

void Load::stop() {
  stop_ = true;
  if (conversions_.joinable()) conversions_.join();
  if (previews_.joinable()) previews_.join();
}

void Load::convert_one(const std::string& root, const std::string& rel, bool force) {
  auto service = shared_.service();
  if (!service.up || service.cookie.empty()) return;
  shared_.busy(1);
  try {
    auto a = ServiceApi(service.port, service.cookie)
                 .call("GET", "/api/playback/playable?rel=" + url_encode(rel) + (force ? "&force=1" : ""));
    std::error_code ec;
    const bool still_there = fs::exists(fs::path(root) / rel, ec);
    // A 200 body whose bytes 4 to 7 are "ftyp" counts as a converted file. The size test keeps the
    // compare within the body.
    if (a.status == 200 && a.body.size() > 8 && a.body.compare(4, 4, "ftyp") == 0) {
      tally_.add("conversions ok");
    } else if (a.status == 404 || !still_there || service.generation != shared_.service().generation) {
      tally_.add("conversions of deleted segments");
    } else if (a.status == 500 && a.body.find("空分段") != std::string::npos &&
               fs::file_size(fs::path(root) / rel, ec) < 4096) {
      // A segment just begun holds its header only until the recorder's
      // write buffer is first flushed: the service says so ("maybe still an
      // empty segment") and that is right.
      tally_.add("conversions of segments not on disk yet");
    } else {
      tally_.add("conversions failed");
      say("conversion of " + rel + " answered " + std::to_string(a.status) + ": " + a.body.substr(0, 160));
    }
  } catch (const std::exception&) {
    tally_.add("conversions cut off");  // a kill of the service, mostly
  }
  // This line comes after the try, so a caught exception still lowers the busy count.
  shared_.busy(-1);
}

void Load::conversions() {
  while (!stop_) {
    // For example, scale 0.6 makes the pauses 2.4 to 10.8 s long.
    sleep_unless(stop_, (4 + random_.uniform() * 10) * scale_);
    auto service = shared_.service();
    if (stop_ || !service.up || service.cookie.empty()) continue;
    const std::string root = shared_.root();
    auto all = segments_in(root);
    if (all.empty()) continue;
    std::vector<std::thread> burst;
    for (int n = random_.between(1, 4); n > 0; --n) {
      std::string rel = random_.pick(all);
      // Now and then the newest segment, likely the one being written.
      if (random_.chance(0.2)) rel = all.back();
      // root and rel are copied into each thread, so later picks in this loop do not change them.
      burst.emplace_back([this, root, rel, force = random_.chance(0.3)] { convert_one(root, rel, force); });
    }
    for (auto& t : burst) t.join();
  }
}

void Load::view_one(const std::string& device, double seconds) {
  auto service = shared_.service();
  if (!service.up || service.cookie.empty()) return;
  shared_.busy(1);
  try {
    auto a = ServiceApi(service.port, service.cookie).preview(device, seconds);
    if (a.status == 200 && a.body.starts_with("FLV")) tally_.add("previews ok");
    else tally_.add("previews without stream");
  } catch (const std::exception&) {
    tally_.add("previews cut off");
  }
  shared_.busy(-1);
}

void Load::previews() {
  int swept_generation = 0;
  while (!stop_) {
    sleep_unless(stop_, 1);
    auto service = shared_.service();
    if (stop_ || !service.up || service.cookie.empty()) continue;
    auto selected = shared_.selected();
    std::vector<std::string> ids(selected.begin(), selected.end());
    if (ids.empty()) continue;
    std::vector<std::thread> viewers;
    if (swept_generation != service.generation) {
      // Every camera once, four at a time.
      swept_generation = service.generation;
      // Each group of four is joined before the next begins, so at most four previews run at once;
      // 16 cameras take four groups of about 1.5 s each.
      for (std::size_t i = 0; i < ids.size(); i += 4) {
        for (std::size_t j = i; j < std::min(ids.size(), i + 4); ++j) viewers.emplace_back([this, id = ids[j]] { view_one(id, 1.5); });
        for (auto& t : viewers) t.join();
        viewers.clear();
      }
      continue;
    }
    // The pause comes after the sweep check, so right after a restart the sweep runs without it.
    sleep_unless(stop_, (3 + random_.uniform() * 10) * scale_);
    for (int n = random_.between(1, 3); n > 0; --n)
      viewers.emplace_back([this, id = random_.pick(ids), s = 2 + random_.uniform() * 4] { view_one(id, s); });
    for (auto& t : viewers) t.join();
  }
}

}  // namespace vorlaine::soak
