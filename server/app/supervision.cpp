// Recording supervision: the startup actions, the recording folder repair, the
// device list, the record targets and the device watch.
#include "app/app.h"

#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"
#include "runtime_env.h"

#include <algorithm>
#include <set>
#include <thread>

#ifndef _WIN32
#include <pthread.h>
#endif

namespace vorlaine::app {
namespace {

// Takes the first non-falsy "deviceid" or "deviceId". A non-string id is rendered compactly, so 42
// gives "42". A missing id, 0, false or "" gives "".
std::string id_of(const Json& device) {
  Json id = else_chain(device, {"deviceid", "deviceId"});
  if (id.is_null()) return "";
  return id.is_string() ? id.get<std::string>() : dump_compact(id);
}

// Non-string values, including null, count as "".
std::string trimmed(const Json& v) { return v.is_string() ? trim(v.get<std::string>()) : std::string(); }

void write_devices_cache(App& app, const Json& devices) {
  write_file_atomic(app.paths.data / "devices_cache.json", dump_file(devices));
}

std::string id_list_text(const std::set<std::string>& ids) {
  std::string out = "[";
  // out.size() > 1 tells whether an id was already appended after "[". For example, {a, b} gives
  // "['a', 'b']" and an empty set gives "[]".
  for (const auto& id : ids) out += (out.size() > 1 ? ", '" : "'") + id + "'";
  return out + "]";
}

}  // namespace

// Returns the value of the first key that is present and not falsy; falsy means null, false,
// numeric 0, "" or an empty array, while an empty object counts as set. A non-object record gives
// last. For example, {"devicename":"", "devicetitle":"Door"} with both keys gives "Door".
Json else_chain(const Json& record, std::initializer_list<const char*> keys, const Json& last) {
  auto falsy = [](const Json& v) {
    return v.is_null() || (v.is_boolean() && !v.get<bool>()) || (v.is_number() && v.get<double>() == 0) ||
           (v.is_string() && v.get<std::string>().empty()) || (v.is_array() && v.empty());
  };
  for (const char* k : keys)
    if (record.is_object() && record.contains(k) && !falsy(record[k])) return record[k];
  return last;
}

// An empty stored folder is replaced by the default, and ensure_record_dir may substitute another
// folder. Settings are saved when the folder changed or was empty; otherwise they are returned
// without a write.
Json _fix_record_dir(App& app) {
  Json settings = app.settings_store->load();
  const std::string stored = trimmed(settings.value("record_dir", Json("")));
  const std::string wanted = stored.empty() ? runtime_env::default_record_dir(app.fallback_data()) : stored;
  auto choice = runtime_env::ensure_record_dir(wanted, app.fallback_data());
  if (choice.folder != wanted) {
    settings = app.settings_store->save(Json{{"record_dir", choice.folder}});
    if (choice.warning) log_line("record_dir", *choice.warning);
  } else if (stored.empty()) {
    settings = app.settings_store->save(Json{{"record_dir", choice.folder}});
  }
  return settings;
}

std::optional<Json> _device_by_id(const App& app, const std::string& device_id) {
  auto devices = app.state.devices();
  // This is a linear scan of a snapshot of the list; the match is returned as a copy.
  for (const auto& d : *devices)
    if (id_of(d) == device_id) return d;
  return std::nullopt;
}

std::vector<std::string> _device_ids(const Json& devices) {
  std::vector<std::string> ids;
  for (const auto& d : devices) {
    std::string id = id_of(d);
    if (!id.empty()) ids.push_back(id);
  }
  return ids;
}

DeviceRefresh _refresh_devices(App& app) {
  // Without record auth this does not fetch and reports the list as unavailable.
  if (!_has_record_auth(app)) return {Json::array(), false};
  auto wp = app.state.wp();
  Json list;
  try {
    list = wp->device_list();
    if (!list.is_array()) throw std::runtime_error("device list is not a list");
  } catch (const std::exception& e) {
    log_line("devices", std::string("refresh failed: ") + e.what());
    // On failure the previous list is kept; it counts as available only when it is non-empty.
    Json kept = *app.state.devices();
    return {kept, !kept.empty()};
  }
  app.state.set_devices(list);
  write_devices_cache(app, list);
  return {list, true};
}

Json _apply_record_targets(App& app, const std::optional<Json>& given) {
  DeviceRefresh refreshed = _refresh_devices(app);
  const auto all = _device_ids(refreshed.devices);
  Json settings = given ? *given : app.settings_store->load();
  // With no device list nothing can be checked, so only auto_record is saved and the selection is
  // left untouched.
  if (!refreshed.available) return app.settings_store->save(Json{{"auto_record", true}});
  if (settings.value("record_all", Json(false)) == true)
    return app.settings_store->save(Json{{"selected_device_ids", all}, {"record_all", true}, {"auto_record", true}});
  Json kept = Json::array();
  if (settings.contains("selected_device_ids") && settings["selected_device_ids"].is_array())
    for (const auto& id : settings["selected_device_ids"]) {
      std::string text = id.is_string() ? id.get<std::string>() : dump_compact(id);
      // Selected ids are kept only if they exist now, and numbers are compared as their text. For
      // example, selected ["a","x"] with devices ["a","b"] keeps ["a"].
      if (std::find(all.begin(), all.end(), text) != all.end()) kept.push_back(text);
    }
  return app.settings_store->save(Json{{"selected_device_ids", kept}, {"record_all", false}, {"auto_record", true}});
}

std::string live_url_for(App& app, const Json& device) {
  auto wp = app.state.wp();
  Json relay = Json::object();
  try {
    relay = wp->get_relay(id_of(device));
  } catch (const std::exception&) {
    relay = Json::object();
  }
  return wp->build_play_url(device, relay);
}

std::string _play_url_for(App& app, const std::string& device_id) {
  auto device = _device_by_id(app, device_id);
  if (!device) {
    // An unknown id triggers one refresh and one more lookup before giving up.
    _refresh_devices(app);
    device = _device_by_id(app, device_id);
  }
  if (!device) throw std::runtime_error("设备不存在: " + device_id);
  return live_url_for(app, *device);
}

std::string _name_for(const App& app, const std::string& device_id) {
  auto device = _device_by_id(app, device_id);
  Json name = device ? else_chain(*device, {"devicename", "devicetitle"}) : Json();
  // A device with no usable name, or an unknown device, is shown by its id.
  if (name.is_null()) return device_id;
  return name.is_string() ? name.get<std::string>() : dump_compact(name);
}

void configure_manager(App& app, const Json& settings) {
  App* raw = &app;
  // The callbacks hold a raw App pointer, so the App must outlive the manager's use of them.
  app.record_manager->configure(
      settings, [raw](const std::string& id) { return _play_url_for(*raw, id); },
      [raw](const std::string& id) { return _name_for(*raw, id); });
}

Json _sync_recorder(App& app) {
  // Targets are saved first, so the manager is configured with the filtered selection before it
  // syncs.
  Json settings = _apply_record_targets(app);
  configure_manager(app, settings);
  return app.record_manager->sync();
}

Json _ensure_recording_running(App& app) {
  auto refusal = [](const char* reason) {
    Json r = Json::object();
    r["ok"] = false;
    r["reason"] = reason;
    return r;
  };
  if (!_has_record_auth(app) && !_load_record_session(app)) return refusal("no_record_session");
  Json settings = _fix_record_dir(app);
  // else_chain yields null when the selection is missing or an empty array.
  if (else_chain(settings, {"selected_device_ids"}).is_null())
    return refusal("no_selected_cameras");
  const std::string dir = trimmed(settings.value("record_dir", Json("")));
  if (dir.empty()) return refusal("no_record_dir");
  if (!runtime_env::is_writable_dir(settings["record_dir"].get<std::string>())) {
    Json r = refusal("record_dir_not_writable");
    r["error"] = "录像目录无写权限: " + settings["record_dir"].get<std::string>();
    return r;
  }
  Json r = Json::object();
  // Sync failures become {"ok": false, "error": ...} instead of propagating.
  try {
    Json record = _sync_recorder(app);
    r["ok"] = true;
    r["record"] = std::move(record);
  } catch (const std::exception& e) {
    r["ok"] = false;
    r["error"] = e.what();
  }
  return r;
}

void device_watch_tick(App& app) {
  try {
    if (!_has_record_auth(app) && !_load_record_session(app)) return;
    _refresh_sd_token(app);
    Json settings = app.settings_store->load();
    std::set<std::string> before, after;
    // The id sets before and after the refresh are compared, but a change is logged only when
    // record_all is on.
    for (const auto& id : _device_ids(*app.state.devices())) before.insert(id);
    for (const auto& id : _device_ids(_refresh_devices(app).devices)) after.insert(id);
    const bool record_all = settings.value("record_all", Json(false)) == true;
    if (record_all && before != after)
      log_line("devices", "changed " + id_list_text(before) + " -> " + id_list_text(after));
    const bool selected = settings.contains("selected_device_ids") && settings["selected_device_ids"].is_array() &&
                          !settings["selected_device_ids"].empty();
    // Recording is re-checked on every tick, so recorders that stopped are started again.
    if (selected || record_all) _ensure_recording_running(app);
  } catch (const std::exception& e) {
    // Every std::exception is caught here, so one failed tick does not end the watch thread.
    log_line("devices", std::string("watch error: ") + e.what());
  }
}

void _start_device_watch(App& app) {
  if (app.state.mark_watch_started()) return;
  // The detached thread holds App by reference and never exits, so the App must live for the rest
  // of the process.
  std::thread([&app] {
#ifndef _WIN32
    pthread_setname_np(pthread_self(), "device-watch");
#endif
    for (;;) {
      // It sleeps before the first tick, so the first check comes one interval after start.
      std::this_thread::sleep_for(app.watch_interval);
      device_watch_tick(app);
    }
  }).detach();
}

void startup_actions(App& app) {
  Json settings = _fix_record_dir(app);
  log_line("startup", "record_dir: " + settings.value("record_dir", std::string()));
  app.record_manager->start_cleanup_loop();
  // The watch starts before the session check, so it also runs without a session and can pick one
  // up later.
  _start_device_watch(app);
  if (!_load_record_session(app)) {
    log_line("startup", "no record session; scan QR once to enable 24h recording");
    return;
  }
  log_line("startup", "loaded record session, starting 24h recording\u2026");
  try {
    Json r = _ensure_recording_running(app);
    // The log shows the refusal reason, else the error, else "running".
    std::string detail = r.contains("reason") ? r["reason"].get<std::string>()
                         : r.contains("error") ? r["error"].get<std::string>()
                                               : "running";
    log_line("startup", std::string("record: ") + (r["ok"] == true ? "True" : "False") + " " + detail);
  } catch (const std::exception& e) {
    log_line("startup", std::string("record failed: ") + e.what());
  }
}

}  // namespace vorlaine::app
