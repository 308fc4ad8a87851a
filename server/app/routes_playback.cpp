// The recording library and the playable (converted) segments.
#include "app/app.h"

#include "base/fs.h"
#include "playback.h"

namespace vorlaine::app {
namespace {

using http::Field;
using http::Kind;

// Lowercases the extension including its dot, so "Cam.FLV" gives ".flv" and a file without an
// extension gives "". Each char goes through unsigned char first because std::tolower is undefined
// for negative values other than EOF.
std::string lower_ext(const fs::path& p) {
  std::string e = p.extension().string();
  for (auto& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return e;
}

// The file a rel names, or the refusal for it.
fs::path media_or_refusal(const std::optional<fs::path>& root, const std::string& rel) {
  // The root is absent when the settings give no recording folder; that is refused with 400 before
  // any path is resolved.
  if (!root) throw http::HttpError(400, "未设置录像目录");
  // resolve_media yields either the file or a MediaFailure. NotFound becomes 404 and every other
  // failure becomes 400, each with the text from failure_text.
  auto resolved = playback::resolve_media(*root, rel);
  if (auto* failure = std::get_if<playback::MediaFailure>(&resolved))
    throw http::HttpError(*failure == playback::MediaFailure::NotFound ? 404 : 400, playback::failure_text(*failure));
  return std::get<fs::path>(resolved);
}

// inline_type picks inline display in the browser over a download. no-cache makes the client
// revalidate the file before reusing a stored copy.
http::Response media_file(const fs::path& file, std::string content_type, std::string name, bool inline_type) {
  http::FileOptions options;
  options.content_type = std::move(content_type);
  options.download_name = std::move(name);
  options.inline_disposition = inline_type;
  return http::Response::send_file(file, options).add_header("Cache-Control", "no-cache");
}

}  // namespace

// The handlers keep the raw settings store and ffmpeg locator pointers, so both objects must
// outlive the router. root_of reloads the settings on every call, so a changed recording folder
// takes effect on the next request.
void register_playback_routes(App& app) {
  SettingsStore* store = app.settings_store.get();
  flv2mp4::FfmpegLocator* ffmpeg = app.ffmpeg.get();
  auto root_of = [store] { return playback::record_root(store->load()); };

  app.router.add({.methods = {"GET"},
                  .pattern = "/api/playback/overview",
                  .access = http::Access::Session,
                  .handler = [root_of](http::Request&) { return http::Response::json(playback::overview(root_of())); }});

  app.router.add({.methods = {"GET"},
                  .pattern = "/api/playback/dates",
                  .access = http::Access::Session,
                  .query = {Field("folder", Kind::Text).require()},
                  .handler = [root_of](http::Request& req) {
                    auto root = root_of();
                    Json answer = Json::object();
                    std::error_code ec;
                    // When no folder is configured, or the folder is missing or unreadable (the
                    // error code is swallowed), the answer is an empty list without a "folder" key
                    // rather than an error.
                    if (!root || !fs::is_directory(*root, ec)) {
                      answer["dates"] = Json::array();
                      return http::Response::json(answer);
                    }
                    const std::string folder = req.params["folder"];
                    answer["folder"] = folder;
                    answer["dates"] = playback::list_dates(*root, folder);
                    return http::Response::json(answer);
                  }});

  app.router.add({.methods = {"GET"},
                  .pattern = "/api/playback/segments",
                  .access = http::Access::Session,
                  .query = {Field("folder", Kind::Text).require(), Field("date", Kind::Text).require()},
                  .handler = [root_of](http::Request& req) {
                    auto root = root_of();
                    Json answer = Json::object();
                    std::error_code ec;
                    // This is the same empty answer as the dates route when the root is unusable;
                    // here "folder" and "date" are left out.
                    if (!root || !fs::is_directory(*root, ec)) {
                      answer["segments"] = Json::array();
                      return http::Response::json(answer);
                    }
                    const std::string folder = req.params["folder"], date = req.params["date"];
                    answer["folder"] = folder;
                    answer["date"] = date;
                    answer["segments"] = playback::list_segments(*root, folder, date);
                    return http::Response::json(answer);
                  }});

  app.router.add({.methods = {"GET"},
                  .pattern = "/api/playback/file",
                  .access = http::Access::Session,
                  .query = {Field("rel", Kind::Text).require()},
                  .handler = [root_of](http::Request& req) {
                    fs::path file = media_or_refusal(root_of(), req.params["rel"]);
                    // Served as a download. Only ".flv" in any letter case gets video/x-flv; every
                    // other extension is labelled video/mp4.
                    return media_file(file, lower_ext(file) == ".flv" ? "video/x-flv" : "video/mp4",
                                      path_utf8(file.filename()), false);
                  }});

  app.router.add({.methods = {"GET"},
                  .pattern = "/api/playback/playable",
                  .access = http::Access::Session,
                  .query = {Field("rel", Kind::Text).require(), Field("force", Kind::Integer).or_else(0)},
                  .handler = [root_of, ffmpeg](http::Request& req) {
                    fs::path file = media_or_refusal(root_of(), req.params["rel"]);
                    // A file that is not FLV is streamed inline as it is, with no conversion.
                    if (lower_ext(file) != ".flv") return media_file(file, "video/mp4", path_utf8(file.filename()), true);
                    fs::path cache;
                    try {
                      // force defaults to 0, and any non-zero value is passed as true. Only
                      // ConversionError becomes a 500 with its message; other exceptions propagate
                      // unchanged.
                      cache = flv2mp4::ensure_playable_mp4(file, *ffmpeg, req.params["force"].get<long long>() != 0);
                    } catch (const flv2mp4::ConversionError& e) {
                      throw http::HttpError(500, std::string("转封装失败：") + e.what());
                    }
                    // The bytes come from the cache file, but the name offered is the source stem
                    // with ".mp4". For example, "door_0800.flv" is offered as "door_0800.mp4".
                    return media_file(cache, "video/mp4", path_utf8(file.stem()) + ".mp4", true);
                  }});
}

}  // namespace vorlaine::app
