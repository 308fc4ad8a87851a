// Settings, retention estimate and storage choices.
#include "app/app.h"

#include "runtime_env.h"

namespace vorlaine::app {
namespace {

using http::Field;
using http::Kind;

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

http::BodySchema estimate_query_schema() {
  return {{
      Field("storage_gb", Kind::Number).or_else(1700).null_refused(),
      Field("bitrate_mbps", Kind::Number).or_else(1.5).null_refused(),
      Field("camera_count", Kind::Integer).or_else(0).null_refused(),
      Field("reserve_percent", Kind::Number).or_else(10).null_refused(),
  }};
}

}  // namespace

void register_settings_routes(App& app) {
  const std::string fallback_data = app.paths.fallback_data.string();

  app.router.add({.methods = {"POST"},
                  .pattern = "/api/settings/estimate",
                  .body = estimate_query_schema(),
                  .handler = [](http::Request& req) {
                    const Json& b = req.json;
                    return http::Response::json(
                        calc_retention(b["storage_gb"], b["bitrate_mbps"], b["camera_count"], b["reserve_percent"]));
                  }});

  app.router.add({.methods = {"GET"},
                  .pattern = "/api/storage/paths",
                  .access = http::Access::Session,
                  .handler = [fallback_data](http::Request&) {
                    return http::Response::json(runtime_env::storage_info(fallback_data));
                  }});

  // Reading and changing the settings needs the login and the recorders;
  // until those exist no request holds the web session, so these answer 401.
  auto not_ready = [](http::Request&) -> http::Response { throw http::HttpError(503, "录像服务尚未就绪"); };
  app.router.add({.methods = {"GET"}, .pattern = "/api/settings", .access = http::Access::Session, .handler = not_ready});
  app.router.add({.methods = {"PUT"},
                  .pattern = "/api/settings",
                  .access = http::Access::Session,
                  .body = settings_patch_schema(),
                  .handler = not_ready});
}

}  // namespace vorlaine::app
