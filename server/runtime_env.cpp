/*
 * Works out where the service keeps its data and recordings, both in local mode and under fnOS,
 * whose package environment (the TRIM_* variables) names the app's data folder, shared folders and
 * authorized folders. Each answer comes from reading the environment and probing the file system
 * during the call, and nothing is kept between calls. The recording folder is chosen through
 * preferred_share_dir, default_record_dir and ensure_record_dir. In fnOS mode, authorized_roots
 * and path_allowed limit which folders are accepted. storage_info gathers all of this into the
 * settings-page record, and because it probes every folder it lists, it can create folders as a
 * side effect.
 */
#include "runtime_env.h"

#include "base/fs.h"
#include "base/random.h"
#include "base/text.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <set>

namespace vorlaine::runtime_env {
namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string env_or_empty(const char* name) { return env(name).value_or(""); }

std::string local_record_dir(const std::string& fallback_data) {
  return path_utf8(utf8_path(fallback_data) / "recordings");
}

// Checks the path as written, without resolving or creating anything, and counts any file system
// error as absent.
bool exists_as_written(const std::string& path) {
  std::error_code ec;
  return fs::exists(utf8_path(path), ec);
}

constexpr const char* kHintFnos =
    "请点选下方「共享目录」或「授权目录」。用户个人路径（如 /vol3/1000/...）"
    "须先到飞牛「应用设置 → 授权目录」添加，否则会 Permission denied。";
constexpr const char* kHintLocal = "本地模式可填写任意可写目录。";

}  // namespace

std::vector<std::string> parse_path_list(const std::string& text) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  size_t start = 0;
  // The <= bound lets the loop read the part after the last ':', even when that part is empty.
  // Example: "a: b ::a" yields ["a", "b"], with the blank part and the repeated "a" dropped.
  while (start <= text.size()) {
    size_t end = text.find(':', start);
    if (end == std::string::npos) end = text.size();
    std::string part = trim(text.substr(start, end - start));
    if (!part.empty() && seen.insert(part).second) out.push_back(part);
    start = end + 1;
  }
  return out;
}

std::optional<std::string> resolve_path(const std::string& path) {
  try {
    fs::path p = utf8_path(expand_user(path));
    p = fs::absolute(p);
    // weakly_canonical follows links only in the leading part that exists and keeps the rest as
    // written, so a folder that has not been created yet still resolves.
    return path_utf8(fs::weakly_canonical(p));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool is_fnos() { return !env_or_empty("TRIM_APPNAME").empty() || !env_or_empty("TRIM_PKGVAR").empty(); }

std::string data_dir(const std::string& fallback) {
  std::string dir = trim(env_or_empty("TRIM_PKGVAR"));
  if (dir.empty()) dir = fallback;
  fs::create_directories(utf8_path(dir));
  return dir;
}

std::vector<std::string> share_paths() { return parse_path_list(env_or_empty("TRIM_DATA_SHARE_PATHS")); }

std::vector<std::string> accessible_paths() { return parse_path_list(env_or_empty("TRIM_DATA_ACCESSIBLE_PATHS")); }

bool is_writable_dir(const std::string& folder) {
  try {
    std::string dir = trim(folder);
    if (dir.empty()) return false;
    fs::path p = utf8_path(expand_user(dir));
    fs::create_directories(p);
    // The random name keeps concurrent probes of one folder from colliding. The probe is removed
    // at once, so only the created folder remains.
    fs::path probe = p / (".varo_w_" + random_hex(8));
    create_exclusive(probe);
    fs::remove(probe);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::string preferred_share_dir(const std::string& fallback_data) {
  for (const auto& share : share_paths())
    if (is_writable_dir(share)) return share;
  std::string app = trim(env_or_empty("TRIM_APPNAME"));
  if (!app.empty()) {
    // The link must already exist before it is probed, because is_writable_dir would otherwise
    // create it. The value returned is the resolved target, not the link.
    std::string link = "/var/apps/" + app + "/share/recordings";
    if (exists_as_written(link) && is_writable_dir(link))
      if (auto resolved = resolve_path(link)) return *resolved;
  }
  std::string local = local_record_dir(fallback_data);
  fs::create_directories(utf8_path(local));
  return local;
}

std::string default_record_dir(const std::string& fallback_data) {
  // A VARO_RECORD_DIR that holds only blanks still hides wizard_record_dir. After trimming it is
  // empty, so the call falls through to the preferred share.
  std::string wanted = env_or_empty("VARO_RECORD_DIR");
  if (wanted.empty()) wanted = env_or_empty("wizard_record_dir");
  wanted = trim(wanted);
  if (!wanted.empty() && is_writable_dir(wanted)) return wanted;
  return preferred_share_dir(fallback_data);
}

std::vector<std::string> authorized_roots(const std::string& fallback_data) {
  std::vector<std::string> roots;
  auto add_all = [&](const std::vector<std::string>& list) {
    for (const auto& folder : list) {
      auto resolved = resolve_path(folder);
      if (!resolved) continue;
      if (std::find(roots.begin(), roots.end(), *resolved) == roots.end()) roots.push_back(*resolved);
    }
  };
  add_all(share_paths());
  add_all(accessible_paths());
  // When no share or accessible path is configured, the preferred share (possibly the local
  // recordings folder) becomes the only root. If creating it throws, the list stays empty and
  // path_allowed then refuses every folder.
  if (roots.empty()) {
    try {
      if (auto resolved = resolve_path(preferred_share_dir(fallback_data))) roots.push_back(*resolved);
    } catch (const std::exception&) {
    }
  }
  return roots;
}

Json storage_info(const std::string& fallback_data) {
  auto shares = share_paths();
  auto authorized = accessible_paths();
  std::string default_dir = default_record_dir(fallback_data);

  Json choices = Json::array();
  std::set<std::string> listed;
  auto add = [&](const std::string& path, const char* label) {
    if (!listed.insert(path).second) return;
    Json c = Json::object();
    c["path"] = path;
    c["label"] = label;
    c["exists"] = exists_as_written(path);
    c["writable"] = is_writable_dir(path);
    choices.push_back(std::move(c));
  };
  for (const auto& p : shares) add(p, "共享目录");
  for (const auto& p : authorized) add(p, "授权目录");
  // The default folder is compared as written, not resolved. It goes first in the list unless it
  // is already offered as a share or authorized folder.
  if (!default_dir.empty() && !listed.count(default_dir)) {
    Json c = Json::object();
    c["path"] = default_dir;
    c["label"] = "默认录像目录";
    c["exists"] = exists_as_written(default_dir);
    c["writable"] = is_writable_dir(default_dir);
    choices.insert(choices.begin(), std::move(c));
  }

  Json info = Json::object();
  info["fnos"] = is_fnos();
  info["appname"] = env_or_empty("TRIM_APPNAME");
  info["pkgvar"] = data_dir(fallback_data);
  info["share_paths"] = shares;
  info["accessible_paths"] = authorized;
  info["default_record_dir"] = default_dir;
  info["choices"] = std::move(choices);
  info["hint"] = is_fnos() ? kHintFnos : kHintLocal;
  return info;
}

bool path_allowed(const std::string& folder, const std::string& fallback_data) {
  if (!is_fnos()) return true;
  std::string dir = trim(folder);
  if (dir.empty()) return false;
  auto resolved = resolve_path(dir);
  if (!resolved) return false;
  for (const auto& root : authorized_roots(fallback_data))
    if (path_within(utf8_path(*resolved), utf8_path(root))) return true;
  return false;
}

RecordDirChoice ensure_record_dir(const std::string& folder, const std::string& fallback_data) {
  std::string dir = trim(folder);
  // The fallback is computed before any check, so even an accepted folder costs a probe of the
  // shares and may create the local recordings folder.
  std::string fallback = preferred_share_dir(fallback_data);
  if (dir.empty()) return {fallback, std::nullopt};
  // Authorization is checked before writability so that the probe in is_writable_dir never creates
  // an unauthorized folder.
  if (is_fnos() && !path_allowed(dir, fallback_data))
    return {fallback, "目录未授权：" + dir + "。已改用共享目录 " + fallback + "。" +
                          "若要用原路径，请到飞牛「应用设置 → 授权目录」添加后再改回。"};
  if (is_writable_dir(dir)) return {dir, std::nullopt};
  return {fallback, "目录无写权限：" + dir + "（Permission denied）。已改用共享目录 " + fallback + "。" +
                        "用户目录需在飞牛「应用设置 → 授权目录」中授权给本应用。"};
}

}  // namespace vorlaine::runtime_env
