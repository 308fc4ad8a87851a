// Settings, retention estimate and storage choices.
#include "app/app.h"

#include "base/fs.h"
#include "base/text.h"
#include "runtime_env.h"

namespace vorlaine::app {
namespace {

using http::Field;
using http::Kind;

// Every field is optional, so only the members that are given are checked. Examples of bounds:
// reserve_percent must be 0 to 90, segment_minutes 1 to 120, and bitrate must be strictly above 0.
http::BodySchema settings_patch_schema() {
  return {{
      Field("record_dir", Kind::Text),
      Field("bitrate_mbps", Kind::Number).greater_than(0),
      Field("storage_gb", Kind::Number).at_least(0),
      Field("reserve_percent", Kind::Number).at_least(0).at_most(90),
      Field("selected_device_ids", Kind::List),
      Field("record_all", Kind::Boolean),
      Field("auto_record", Kind::Boolean),
      Field("segment_minutes", Kind::Integer).at_least(1).at_most(120),
  }};
}

// Omitted members take these defaults (1700 GB, 1.5 Mbps, 0 cameras, 10 %), but an explicit null
// is refused.
http::BodySchema estimate_query_schema() {
  return {{
      Field("storage_gb", Kind::Number).or_else(1700).null_refused(),
      Field("bitrate_mbps", Kind::Number).or_else(1.5).null_refused(),
      Field("camera_count", Kind::Integer).or_else(0).null_refused(),
      Field("reserve_percent", Kind::Number).or_else(10).null_refused(),
  }};
}

// The known ids for the estimate: none when the list in memory is empty.
std::optional<std::vector<std::string>> known_ids(const App& app) {
  auto devices = app.state.devices();
  // Returning nullopt instead of an empty vector tells with_estimate that no device list is known,
  // rather than that there are zero devices.
  if (devices->empty()) return std::nullopt;
  return _device_ids(*devices);
}

// The answer's settings keys first, then the added members.
Json settings_answer(App& app, const Json& record, const std::optional<Json>& recorder) {
  Json with = app.settings_store->with_estimate(record, known_ids(app));
  // "record" is added only when the caller passes a recorder result; GET passes none.
  if (recorder) with["record"] = *recorder;
  with["storage"] = runtime_env::storage_info(app.fallback_data());
  return with;
}

}  // namespace

void register_settings_routes(App& app) {
  App* a = &app;
  const std::string fallback_data = app.fallback_data();

  app.router.add({.methods = {"POST"},
                  .pattern = "/api/settings/estimate",
                  .body = estimate_query_schema(),
                  .handler = [](http::Request& req) {
                    // The body has already been validated and filled with defaults, so each member
                    // is present and non-null.
                    const Json& b = req.json;
                    return http::Response::json(
                        calc_retention(b["storage_gb"], b["bitrate_mbps"], b["camera_count"], b["reserve_percent"]));
                  }});

  app.router.add({.methods = {"GET"},
                  .pattern = "/api/storage/paths",
                  .access = http::Access::Session,
                  .handler = [fallback_data](http::Request&) {
                    // fallback_data was copied at registration, so this route does not touch App.
                    return http::Response::json(runtime_env::storage_info(fallback_data));
                  }});

  app.router.add({.methods = {"GET"},
                  .pattern = "/api/settings",
                  .access = http::Access::Session,
                  .handler = [a](http::Request&) { return http::Response::json(settings_answer(*a, _fix_record_dir(*a), std::nullopt)); }});

  app.router.add({.methods = {"PUT"},
                  .pattern = "/api/settings",
                  .access = http::Access::Session,
                  .body = settings_patch_schema(),
                  .handler = [a](http::Request& req) {
                    Json patch = req.json;  // only the members that were given
                    // These two are forced on every save, whatever the body says, so this route
                    // always ends with an explicit selection and recording switched on.
                    patch["auto_record"] = true;
                    patch["record_all"] = false;
                    if (patch.contains("record_dir")) {
                      const std::string folder = trim(patch["record_dir"].get<std::string>());
                      // A blank or whitespace-only value skips every check and is saved as given.
                      if (!folder.empty()) {
                        if (!runtime_env::path_allowed(folder, a->fallback_data()))
                          throw http::HttpError(400,
                                                "录像目录未授权。请到飞牛「应用设置 → 授权目录」添加该共享文件夹，"
                                                "或点选下方「共享目录 varo/recordings」。用户路径如 /vol3/1000/... 直接填写会 Permission denied。");
                        auto choice = runtime_env::ensure_record_dir(folder, a->fallback_data());
                        // ensure_record_dir may choose another folder; a different choice is
                        // refused with its warning, or with "" when it has none.
                        if (choice.folder != folder) throw http::HttpError(400, choice.warning.value_or(""));
                        patch["record_dir"] = folder;
                      }
                    }
                    Json saved = a->settings_store->save(patch);
                    // This refreshes the device list and drops selected ids that no longer exist,
                    // then saves again.
                    Json record = _apply_record_targets(*a, saved);

                    const std::string dir = trim(record.value("record_dir", std::string()));
                    // The folder is created and checked only after the settings are saved, so a
                    // 400 here leaves the new settings stored.
                    if (!dir.empty()) {
                      std::error_code ec;
                      std::filesystem::create_directories(utf8_path(dir), ec);
                      if (ec) throw http::HttpError(400, "无法创建录像目录: " + ec.message());
                      if (!runtime_env::is_writable_dir(dir))
                        throw http::HttpError(400, "目录无写权限: " + dir + "。请到飞牛「应用设置 → 授权目录」添加后再保存。");
                    }

                    Json recorder;
                    try {
                      // A non-empty selection starts or syncs recording, and an empty one stops
                      // every recorder. Failures go into the "record" member instead of an HTTP
                      // error.
                      if (record["selected_device_ids"].is_array() && !record["selected_device_ids"].empty()) {
                        recorder = _sync_recorder(*a);
                      } else {
                        a->record_manager->stop_all();
                        recorder = a->record_manager->status();
                      }
                    } catch (const std::exception& e) {
                      recorder = Json{{"error", e.what()}};
                    }
                    // Settings are reloaded because several saves above may have changed them.
                    return http::Response::json(settings_answer(*a, a->settings_store->load(), recorder));
                  }});
}

}  // namespace vorlaine::app
