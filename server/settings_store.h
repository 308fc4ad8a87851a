// The user's recording settings in settings.json, and the retention estimate.
//
// SettingsStore is thread-safe: every load and every save runs under the
// store's one lock, a save holding it for its whole read, change and write, so
// two saves never interleave and a load never sees a partly written file.
// Nothing is cached: each load reads the file anew. A sequence of calls is not
// atomic as a whole (the last save wins).
//
// A save replaces the file through a temporary file and a rename: a crash or a
// full disk leaves the previous settings, never a half-written file. A failed
// write throws and leaves the file as it was.
#pragma once

#include "base/json.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vorlaine {

// The eight settings keys with their defaults, in file order.
const Json& settings_defaults();

class SettingsStore {
 public:
  // Binds the store to settings.json and creates its folder when missing
  // (throws std::filesystem::filesystem_error when that fails).
  explicit SettingsStore(std::filesystem::path file);

  const std::filesystem::path& file() const { return file_; }

  // The defaults overlaid with the file's members (further members kept after
  // the eight). A missing, unreadable or malformed file loads as the defaults.
  Json load() const;

  // Takes the eight known keys from `patch`, normalises the whole record,
  // writes it and returns it as written.
  Json save(const Json& patch);

  // A copy of `record` (of load() when absent or empty) with "estimate" added;
  // with `known_ids`, the selection is first reduced to the known cameras.
  Json with_estimate(const std::optional<Json>& record = std::nullopt,
                     const std::optional<std::vector<std::string>>& known_ids = std::nullopt) const;

 private:
  Json load_locked() const;

  std::filesystem::path file_;
  mutable std::mutex mutex_;
};

// The record normalised as a save writes it.
Json normalise_settings(Json record);

// The retention estimate for the inputs (each clamped first).
Json calc_retention(const Json& storage_gb, const Json& bitrate_mbps, const Json& camera_count,
                    const Json& reserve_percent = 10);

}  // namespace vorlaine
