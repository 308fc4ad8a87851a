/*
 * Keeps the user's recording settings as one JSON object in a file and derives a retention
 * estimate from them. load_locked overlays the stored members on settings_defaults. save takes the
 * eight known keys from a patch, normalises the record and writes it atomically, with the whole
 * sequence under the store mutex. with_estimate and calc_retention turn storage size, bitrate,
 * camera count and reserve into daily sizes, retention days and a warning. The number_of, truth_of
 * and text_of helpers coerce loosely typed values into the types the record holds.
 */
#include "settings_store.h"

#include "base/fs.h"

#include <cmath>
#include <limits>
#include <system_error>

namespace vorlaine {
namespace {

// Only these keys are copied from a save patch; any other member of the patch is ignored.
const char* const kKeys[] = {"record_dir", "bitrate_mbps",   "storage_gb", "reserve_percent", "selected_device_ids",
                             "record_all", "auto_record", "segment_minutes"};

// Hand-edited files may hold numbers as text; anything unreadable counts as
// missing and takes the default.
std::optional<double> number_of(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_string()) {
    try {
      size_t used = 0;
      std::string s = v.get<std::string>();
      // stod skips leading blanks, and trailing blanks are accepted, but any other leftover text
      // is not. So " 12 " reads as 12, "12abc" counts as missing, and "inf" fails the finiteness
      // check.
      double d = std::stod(s, &used);
      while (used < s.size() && std::isspace(static_cast<unsigned char>(s[used]))) ++used;
      if (used == s.size() && std::isfinite(d)) return d;
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

double number_or(const Json& v, double fallback) {
  auto n = number_of(v);
  return n && std::isfinite(*n) ? *n : fallback;
}

bool truth_of(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  // Empty text, arrays and objects count as false and non-empty ones as true, so the string "0" is
  // true. Null is false.
  if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
  return false;
}

std::string text_of(const Json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  // Any other value is kept as its compact JSON text, so the number 42 becomes "42".
  return dump_compact(v);
}

}  // namespace

const Json& settings_defaults() {
  static const Json defaults = [] {
    Json d = Json::object();
    d["record_dir"] = "";
    d["bitrate_mbps"] = 1.5;
    d["storage_gb"] = 1700.0;
    d["reserve_percent"] = 10.0;
    d["selected_device_ids"] = Json::array();
    d["record_all"] = false;
    d["auto_record"] = true;
    d["segment_minutes"] = 10;
    return d;
  }();
  return defaults;
}

SettingsStore::SettingsStore(std::filesystem::path file) : file_(std::move(file)) {
  if (file_.has_parent_path()) std::filesystem::create_directories(file_.parent_path());
}

Json SettingsStore::load() const {
  std::lock_guard lock(mutex_);
  return load_locked();
}

Json SettingsStore::load_locked() const {
  Json record = settings_defaults();
  std::error_code ec;
  if (!std::filesystem::exists(file_, ec)) return record;
  Json stored;
  try {
    stored = Json::parse(read_file(file_));
  } catch (const std::exception&) {
    return record;
  }
  if (!stored.is_object()) return record;
  for (auto& [key, value] : stored.items()) record[key] = value;
  if (!record["selected_device_ids"].is_array()) record["selected_device_ids"] = Json::array();
  return record;
}

Json normalise_settings(Json r) {
  auto positive_or = [](const Json& v, double fallback) {
    // Only 0 or an unreadable value takes the default; any other number is kept as given.
    double d = number_or(v, 0);
    return d == 0 ? fallback : d;
  };
  r["bitrate_mbps"] = positive_or(r["bitrate_mbps"], 1.5);
  r["storage_gb"] = positive_or(r["storage_gb"], 1700.0);
  r["reserve_percent"] = positive_or(r["reserve_percent"], 10.0);
  // Truncation turns "12.7" into 12, and 0 or an unreadable value gives 10. The 1e15 bound keeps
  // the cast to long long in range.
  double minutes = std::trunc(number_or(r["segment_minutes"], 0));
  if (std::fabs(minutes) > 1e15) minutes = 0;
  r["segment_minutes"] = minutes == 0 ? 10 : static_cast<long long>(minutes);
  r["auto_record"] = true;
  r["record_all"] = truth_of(r["record_all"]);
  r["record_dir"] = text_of(r["record_dir"]);
  Json ids = Json::array();
  const Json& given = r["selected_device_ids"];
  // An array keeps each id as text, a single value becomes a one-element list (42 gives ["42"]),
  // and null gives an empty list.
  if (given.is_array()) {
    for (const auto& id : given) ids.push_back(text_of(id));
  } else if (!given.is_null()) {
    ids.push_back(text_of(given));
  }
  r["selected_device_ids"] = std::move(ids);
  return r;
}

Json SettingsStore::save(const Json& patch) {
  std::lock_guard lock(mutex_);
  // Calls load_locked rather than load, because the mutex is already held and std::mutex is not
  // recursive.
  Json record = load_locked();
  if (patch.is_object())
    for (const char* key : kKeys)
      if (patch.contains(key)) record[key] = patch[key];
  record = normalise_settings(std::move(record));
  write_file_atomic(file_, dump_file(record));
  return record;
}

Json SettingsStore::with_estimate(const std::optional<Json>& given, const std::optional<std::vector<std::string>>& known_ids) const {
  Json record = given && given->is_object() && !given->empty() ? *given : load();
  std::vector<std::string> selection;
  if (record.contains("selected_device_ids") && record["selected_device_ids"].is_array())
    for (const auto& id : record["selected_device_ids"]) selection.push_back(text_of(id));
  // Filtering keeps the stored order and any repeats, and the reduced list replaces the record's
  // selection.
  if (known_ids) {
    std::vector<std::string> kept;
    for (const auto& id : selection)
      if (std::find(known_ids->begin(), known_ids->end(), id) != known_ids->end()) kept.push_back(id);
    selection = std::move(kept);
    record["selected_device_ids"] = selection;
  }
  auto member = [&](const char* key, const Json& fallback) {
    return record.contains(key) && !record[key].is_null() ? record[key] : fallback;
  };
  record["estimate"] = calc_retention(member("storage_gb", 0), member("bitrate_mbps", 1.5),
                                      static_cast<long long>(selection.size()), member("reserve_percent", 10));
  return record;
}

Json calc_retention(const Json& storage_in, const Json& bitrate_in, const Json& cameras_in, const Json& reserve_in) {
  double storage = std::max(0.0, number_or(storage_in, 0));
  double bitrate = number_or(bitrate_in, 0);
  if (bitrate == 0) bitrate = 0.01;
  bitrate = std::max(0.01, bitrate);
  double cameras_d = std::trunc(number_or(cameras_in, 0));
  long long cameras = cameras_d > 0 ? static_cast<long long>(std::min(cameras_d, 1e15)) : 0;
  double reserve = std::min(90.0, std::max(0.0, number_or(reserve_in, 0)));

  // Converts megabits per second to gigabytes per day, dividing by 1024. Example: 1.5 Mbps gives
  // 1.5 × 86400 / 8 / 1024 ≈ 15.82 per camera. With 4 cameras (63.28 a day), 1700 of storage and a
  // 10 % reserve, usable space is 1530 and days ≈ 24.18.
  const double per_day_one = bitrate * 86400 / 8 / 1024;
  const double per_day_all = per_day_one * static_cast<double>(cameras);
  const double usable = storage * (1 - reserve / 100);
  const double days = (cameras == 0 || per_day_all <= 0) ? 0.0 : usable / per_day_all;

  Json e = Json::object();
  e["camera_count"] = cameras;
  e["bitrate_mbps"] = round_to(bitrate, 3);
  e["storage_gb"] = round_to(storage, 2);
  e["reserve_percent"] = reserve;
  e["usable_gb"] = round_to(usable, 2);
  e["gb_per_day_one"] = round_to(per_day_one, 2);
  e["gb_per_day_all"] = round_to(per_day_all, 2);
  e["gb_per_month_one"] = round_to(per_day_one * 30, 1);
  e["gb_per_month_all"] = round_to(per_day_all * 30, 1);
  // Whole days are floored (24.18 shows as 24), a fraction of a day keeps two decimals, and no
  // days shows as 0.
  if (days >= 1) e["retention_days"] = static_cast<long long>(std::floor(days));
  else if (days > 0) e["retention_days"] = round_to(days, 2);
  else e["retention_days"] = 0;
  e["retention_days_exact"] = round_to(days, 2);
  e["recommend_days"] = days >= 1 ? static_cast<long long>(std::floor(days)) : 0;

  const char* warning = "";
  // The first match wins, in this order: no cameras, no storage, under 1 day, under 3 days, under
  // 7 days. Seven days or more leaves the warning empty.
  if (cameras == 0) warning = "暂无摄像头，请先扫码登录（会自动拉取账号下全部设备）";
  else if (storage == 0) warning = "请设置可用存储空间";
  else if (days < 1) warning = "当前配置不足 1 天，请加大空间或降低码率/路数";
  else if (days < 3) warning = "可保存天数偏短，建议加大空间或降低码率";
  else if (days < 7) warning = "可用约几天，建议目标至少 7 天更稳妥";
  e["warning"] = warning;
  return e;
}

}  // namespace vorlaine
