// The QR login, the session query, logout and the stop of background recording.
#include "app/app.h"

#include "base/fs.h"
#include "http/cookies.h"
#include "qr_png.h"

namespace vorlaine::app {
namespace {

// True while the manager reports recording or still lists any camera.
Json background_status(App& app) {
  Json st = app.record_manager->status();
  return st["recording"] == true || !st["cameras"].empty();
}

// Used by logout and stop, so that the browser drops the web session cookie.
http::Response with_deleted_cookie(http::Response r) {
  return std::move(r.add_header("Set-Cookie", http::delete_cookie(WEB_COOKIE, std::chrono::system_clock::now())));
}

Json slim_device_for_login(const Json& d) {
  Json out = Json::object();
  // Each field is picked with else_chain, for example devicename, or devicetitle when devicename
  // is empty or absent.
  out["name"] = else_chain(d, {"devicename", "devicetitle"});
  out["deviceId"] = else_chain(d, {"deviceid", "deviceId"});
  return out;
}

void stop_background_recording(App& app) {
  // Failures of the manager and the hub are ignored so that the credential reset below always
  // runs.
  try {
    app.record_manager->stop_all();
  } catch (...) {
  }
  try {
    app.hub->clear();
  } catch (...) {
  }
  // Fresh clients carry no login, so _has_record_auth turns false. The empty web id makes every
  // cookie fail, and both session files are removed so the next start restores nothing.
  app.state.set_client(app.new_client());
  app.state.set_wp(app.new_wp());
  app.state.set_devices(Json::array());
  app.state.set_web_sid("");
  std::error_code ec;
  fs::remove(app.session_file(), ec);
  fs::remove(app.old_session_file(), ec);
}

}  // namespace

void register_login_routes(App& app) {
  App* a = &app;

  app.router.add({.methods = {"GET"}, .pattern = "/api/status", .handler = [a](http::Request& req) {
                    // This route has no access rule, so anyone may ask; phone, sdToken and device
                    // count are filled only for a web session, while background_recording and
                    // record_auth show for every caller.
                    const bool logged_in = _web_authed(*a, req);
                    Json s = Json::object();
                    s["logged_in"] = logged_in;
                    s["phone"] = logged_in ? a->state.client()->session().phone : "";
                    s["has_sd_token"] = logged_in && !a->state.wp()->sd_token().empty();
                    s["device_count"] = logged_in ? a->state.devices()->size() : 0;
                    s["background_recording"] = background_status(*a);
                    s["record_auth"] = _has_record_auth(*a);
                    return http::Response::json(s);
                  }});

  // Returns the raw tokens, so it requires the web session.
  app.router.add({.methods = {"GET"}, .pattern = "/api/session", .access = http::Access::Session,
                  .handler = [a](http::Request&) {
                    Session s = a->state.client()->session();
                    Json r = Json::object();
                    r["phone"] = s.phone;
                    r["token"] = s.token;
                    r["sdToken"] = a->state.wp()->sd_token();
                    r["deviceId"] = s.device_id;
                    r["productKey"] = a->state.wp()->product_key();
                    return http::Response::json(r);
                  }});

  app.router.add({.methods = {"POST"}, .pattern = "/api/qr/create", .handler = [a](http::Request&) {
                    Json login;
                    try {
                      // A missing vendor setting becomes a 500 carrying its message.
                      login = a->state.client()->create_qr_login();
                    } catch (const MissingSetting& e) {
                      throw http::HttpError(500, e.what());
                    }
                    const std::string url = login.value("qr_url", std::string());
                    // Saved in the data folder for /api/qr/image; each new login overwrites it.
                    write_file_atomic(a->paths.data / "login_qr_live.png", qr_png(url));
                    Json r = Json::object();
                    r["qr_url"] = url;
                    r["device_id"] = login.value("device_id", Json(""));
                    // The defaults, an empty device id and 200 seconds, are used when the login
                    // result lacks these fields.
                    r["expire_hint_sec"] = login.value("expire_hint_sec", Json(200));
                    r["qr_image"] = "/api/qr/image";
                    return http::Response::json(r);
                  }});

  app.router.add({.methods = {"GET"}, .pattern = "/api/qr/image", .handler = [a](http::Request&) {
                    fs::path png = a->paths.data / "login_qr_live.png";
                    std::error_code ec;
                    // Gives 404 until /api/qr/create has written the image.
                    if (!fs::is_regular_file(png, ec)) throw http::HttpError(404, "请先创建二维码");
                    http::FileOptions o;
                    o.content_type = "image/png";
                    return http::Response::send_file(png, o);
                  }});

  app.router.add({.methods = {"GET"}, .pattern = "/api/qr/poll", .handler = [a](http::Request&) {
                    auto client = a->state.client();
                    Json poll = client->poll_qr_login();
                    // Any poll status other than "ok" is passed through unchanged.
                    if (poll.value("status", std::string()) != "ok") return http::Response::json(poll);

                    Session s = client->session();
                    // A fresh WebPlayer client is authorised first; the current one stays in place
                    // if this fails.
                    auto wp = a->new_wp();
                    try {
                      wp->third_login(s.phone, s.token, s.device_id);
                    } catch (const std::exception& e) {
                      Json r = Json::object();
                      r["status"] = "error";
                      r["message"] = std::string("登录成功但 WebPlayer 授权失败: ") + e.what();
                      return http::Response::json(r);
                    }
                    // The order is: install the client, mark the refresh time so that
                    // _refresh_sd_token waits six hours, save the credential, then issue a new web
                    // id, which ends the web session of any other browser.
                    a->state.set_wp(wp);
                    a->state.set_token_refresh_at(a->now());
                    _save_record_session(*a);
                    const std::string sid = new_web_session_id();
                    a->state.set_web_sid(sid);
                    try {
                      // Live streams of the previous login are dropped.
                      a->hub->clear();
                    } catch (...) {
                    }

                    Json devices = Json::array();
                    Json record;
                    // Device or recorder failures go into record.error; the login itself still
                    // reports ok.
                    try {
                      devices = _refresh_devices(*a).devices;
                      Json settings = _apply_record_targets(*a);
                      const Json& ids = settings["selected_device_ids"];
                      std::string dir = settings.value("record_dir", std::string());
                      // Only leading whitespace is removed, so a record_dir of blanks counts as
                      // unset.
                      dir.erase(0, dir.find_first_not_of(" \t\r\n"));
                      // The recorder starts only when cameras are selected and a folder is set;
                      // otherwise the reply asks the user to choose them in the settings.
                      if (ids.is_array() && !ids.empty() && !dir.empty()) {
                        record = _sync_recorder(*a);
                        record["background_24h"] = true;
                      } else {
                        record = Json{{"pending", "请先在设置里勾选要录的摄像头并保存目录"}};
                      }
                    } catch (const std::exception& e) {
                      record = Json{{"error", e.what()}};
                    }
                    Json r = Json::object();
                    r["status"] = "ok";
                    r["phone"] = s.phone;
                    r["has_sd_token"] = true;
                    r["device_count"] = devices.size();
                    r["devices"] = Json::array();
                    for (const auto& d : devices) r["devices"].push_back(slim_device_for_login(d));
                    r["record"] = std::move(record);
                    r["note"] = "后台将持续录像；关闭网站不会停止";
                    // The same id stored in the state goes into the cookie, which is what
                    // _web_authed compares.
                    return http::Response::json(r).add_header("Set-Cookie", http::set_session_cookie(WEB_COOKIE, sid));
                  }});

  app.router.add({.methods = {"POST"}, .pattern = "/api/logout", .handler = [a](http::Request&) {
                    // Only the web session ends; the credential and the recording stay, so
                    // background_recording is reported as true.
                    a->state.set_web_sid("");
                    Json r = Json::object();
                    r["ok"] = true;
                    r["logged_in"] = false;
                    r["background_recording"] = true;
                    r["message"] = "已退出网页；后台录像仍在继续";
                    return with_deleted_cookie(http::Response::json(r));
                  }});

  // Both paths share one handler, and both need the web session.
  for (const char* path : {"/api/record/stop-background", "/api/record/stop"}) {
    app.router.add({.methods = {"POST"}, .pattern = path, .access = http::Access::Session, .handler = [a](http::Request&) {
                      stop_background_recording(*a);
                      Json r = Json::object();
                      r["ok"] = true;
                      r["background_recording"] = false;
                      return with_deleted_cookie(http::Response::json(r));
                    }});
  }
}

}  // namespace vorlaine::app
