// The recording credential (saved in record_session.json) and the web session.
#include "app/app.h"

#include "base/crypto.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/random.h"

namespace vorlaine::app {

bool _has_record_auth(const App& app) {
  auto client = app.state.client();
  auto wp = app.state.wp();
  return client && wp && client->session().logged_in && !wp->sd_token().empty();
}

bool _web_authed(const App& app, const http::Request& req) {
  const std::string cookie = req.cookie(WEB_COOKIE);
  // An empty cookie never matches, even when the stored id is empty after a logout or a stop; the
  // recording credential must also still be valid.
  return !cookie.empty() && cookie == app.state.web_sid() && _has_record_auth(app);
}

void _require_web(const App& app, const http::Request& req) {
  if (!_web_authed(app, req)) throw http::HttpError(401, http::kNotLoggedIn);
}

std::string new_web_session_id() {
  std::string b64 = base64_encode(random_bytes(24));  // 24 bytes: 32 characters, no padding
  // The + and / of Base64 become - and _ (the URL-safe alphabet); with 24 bytes there is no
  // padding left to strip.
  for (auto& c : b64) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return b64;
}

void _save_record_session(App& app) {
  auto client = app.state.client();
  auto wp = app.state.wp();
  if (!client || !wp) return;
  Session s = client->session();
  const std::string sd_token = wp->sd_token();
  // Nothing is written until both the login and the sdToken exist.
  if (!s.logged_in || sd_token.empty()) return;
  Json f = Json::object();
  f["device_id"] = s.device_id;
  f["phone"] = s.phone;
  f["token"] = s.token;
  f["sd_token"] = sd_token;
  f["logged_in"] = true;
  // Whole seconds since the epoch, taken from app.now().
  f["saved_at"] = static_cast<long long>(app.now());
  // Owner-only from the start; replaced whole, so a crash never leaves half a credential.
  write_file_atomic(app.session_file(), dump_file(f), 0600);
}

bool _load_record_session(App& app) {
  std::error_code ec;
  fs::path file = app.session_file();
  bool older = false;
  // record_session.json wins; local_session.json is read only when the newer file is absent.
  if (!fs::exists(file, ec)) {
    file = app.old_session_file();
    older = true;
    if (!fs::exists(file, ec)) return false;
  }
  Json saved;
  try {
    saved = Json::parse(read_file(file));
  } catch (const std::exception&) {
    return false;
  }
  if (!saved.is_object()) return false;
  auto text = [&](const char* key) {
    return saved.contains(key) && saved[key].is_string() ? saved[key].get<std::string>() : std::string();
  };
  const std::string token = text("token"), sd_token = text("sd_token");
  if (token.empty() || sd_token.empty()) return false;
  auto client = app.state.client();
  client->restore(text("phone"), token, text("device_id"));
  auto wp = app.new_wp(sd_token);
  app.state.set_wp(wp);
  const bool usable = client->session().logged_in && !wp->sd_token().empty();
  // A credential read from the old file is rewritten under the new name; the old file itself is
  // left in place.
  if (usable && older) _save_record_session(app);
  return usable;
}

void _refresh_sd_token(App& app) {
  const double now = app.now();
  // At most one renewal per 21600 seconds (six hours); a refresh time of 0 makes the first call
  // renew. A failed attempt leaves the time unchanged, so the next call tries again.
  if (!(now - app.state.token_refresh_at() > 21600)) return;
  auto client = app.state.client();
  auto wp = app.state.wp();
  if (!client || !wp) return;
  Session s = client->session();
  if (s.phone.empty() || s.token.empty()) return;
  try {
    wp->third_login(s.phone, s.token, s.device_id);
    // A QR login or a stop may have replaced the client meanwhile: then this
    // renewal is stale and changes nothing.
    if (app.state.wp_is(wp)) {
      _save_record_session(app);
      app.state.set_token_refresh_at(now);
    }
    log_line("auth", "sdToken refreshed");
  } catch (const std::exception& e) {
    log_line("auth", std::string("refresh failed: ") + e.what());
  }
}

}  // namespace vorlaine::app
