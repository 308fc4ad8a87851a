// The three pages and the static folder.
#include "app/app.h"

#include "base/fs.h"

namespace vorlaine::app {
namespace {

http::Response page(const fs::path& file) {
  // Read from disk at every request so an edited page is served at once; a
  // missing page is an unexpected failure (500).
  return http::Response::send_file(file, {.content_type = "text/html; charset=utf-8"});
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
  add_page("/", "index.html");
  add_page("/settings", "settings.html");
  add_page("/playback", "playback.html");
  app.router.add({.methods = {"GET", "HEAD"},
                  .pattern = "/static/{path:path}",
                  .handler = [web](http::Request& req) { return static_file(web, req.path_params["path"]); }});
}

}  // namespace vorlaine::app
