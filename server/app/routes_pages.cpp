// The three pages and the static folder.
#include "app/app.h"

#include "base/fs.h"

#include <string>
#include <string_view>

namespace vorlaine::app {
namespace {

http::Response page(const fs::path& file) {
  // Read from disk at every request so an edited page is served at once; a
  // missing page is an unexpected failure (500).
  return http::Response::send_file(file, {.content_type = "text/html; charset=utf-8"});
}

// The one place in index.html where the vendor's player script goes.
constexpr std::string_view kPlayerScriptMarker = "<!-- vorlaine:player-script -->";
// The script's version query, which the vendor's script address always carries.
constexpr std::string_view kPlayerScriptVersion = "t=20200422";

std::string attribute_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// The script element for the configured address, "" when none is configured.
std::string player_script_tag(const std::string& address) {
  if (address.empty()) return "";
  std::string src = address;
  src += src.find('?') == std::string::npos ? '?' : '&';
  src += kPlayerScriptVersion;
  return "<script src=\"" + attribute_text(src) + "\"></script>";
}

// The live page, read from disk at every request, with the player script
// filled into its marked place.
http::Response live_page(const fs::path& file, const std::string& player_script_url) {
  std::string html = read_file(file);
  if (auto at = html.find(kPlayerScriptMarker); at != std::string::npos)
    html.replace(at, kPlayerScriptMarker.size(), player_script_tag(player_script_url));
  return http::Response::text(200, std::move(html), "text/html; charset=utf-8");
}

http::Response static_file(const fs::path& web, const std::string& rel) {
  std::error_code ec;
  fs::path base = fs::canonical(web, ec);
  if (ec || rel.find('\0') != std::string::npos) throw http::HttpError(404, http::reason_phrase(404));
  // Links are followed before the containment check, so a link inside the
  // web folder that points outside it is refused too.
  fs::path target = fs::weakly_canonical(base / fs::path(rel), ec);
  if (ec || !path_within(target, base) || !fs::is_regular_file(target, ec))
    throw http::HttpError(404, http::reason_phrase(404));
  return http::Response::send_file(target, {.not_modified = true});
}

}  // namespace

void register_page_routes(App& app) {
  const fs::path web = app.paths.web;
  auto add_page = [&](const char* path, const char* file) {
    app.router.add({.methods = {"GET"}, .pattern = path, .handler = [web, file](http::Request&) { return page(web / file); }});
  };
  const std::string player_script_url = app.config.player_script_url;
  app.router.add({.methods = {"GET"}, .pattern = "/", .handler = [web, player_script_url](http::Request&) {
                    return live_page(web / "index.html", player_script_url);
                  }});
  add_page("/settings", "settings.html");
  add_page("/playback", "playback.html");
  app.router.add({.methods = {"GET", "HEAD"},
                  .pattern = "/static/{path:path}",
                  .handler = [web](http::Request& req) { return static_file(web, req.path_params["path"]); }});
}

}  // namespace vorlaine::app
