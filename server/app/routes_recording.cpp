// Devices, live preview and the recording endpoints.
#include "app/app.h"

#include "base/fs.h"

#include <thread>

namespace vorlaine::app {
namespace {

// Returns null for an absent key instead of indexing a missing member.
Json member_or_null(const Json& d, const char* key) { return d.contains(key) ? d[key] : Json(); }

// Reduces a vendor device record to a fixed set of keys. Each else_chain picks the first listed
// key whose value is not falsy, such as "devicetitle" when "devicename" is "". The channel comes
// from the first iplist entry and is "720p" when iplist is missing, empty or not an array. A
// missing thumbnail gives "", and a missing serialNumber or region gives null.
Json slim_device(const Json& d) {
  const Json& iplist = d.contains("iplist") ? d["iplist"] : Json();
  const Json first = iplist.is_array() && !iplist.empty() ? iplist[0] : Json::object();
  Json s = Json::object();
  s["name"] = else_chain(d, {"devicename", "devicetitle", "name"});
  s["deviceId"] = else_chain(d, {"deviceid", "deviceId"});
  s["online"] = else_chain(d, {"onlineStatus", "deviceStatus"});
  s["serialNumber"] = member_or_null(d, "serialNumber");
  s["region"] = member_or_null(d, "region");
  s["channel"] = else_chain(first, {"channelname"}, "720p");
  s["thumbnail"] = else_chain(d, {"thumbnail", "imageUrl"}, "");
  return s;
}

// The device of the path, fetching the list first when none is in memory.
Json device_for_preview(App& app, const std::string& device_id) {
  // The list is fetched only when the memory copy is empty; a non-empty but stale list is used as
  // it is. Errors from device_list propagate to the caller.
  if (app.state.devices()->empty()) app.state.set_devices(app.state.wp()->device_list());
  auto device = _device_by_id(app, device_id);
  if (!device) throw http::HttpError(404, "设备不存在");
  return *device;
}

}  // namespace

void register_recording_routes(App& app) {
  App* a = &app;
  const auto session = http::Access::Session;

  app.router.add({.methods = {"GET"}, .pattern = "/api/record/status", .access = session, .handler = [a](http::Request&) {
                    // The manager is reconfigured from freshly loaded settings before its status
                    // is read, so the answer reflects the current settings file.
                    configure_manager(*a, a->settings_store->load());
                    Json st = a->record_manager->status();
                    st["record_auth"] = _has_record_auth(*a);
                    std::error_code ec;
                    st["session_file"] = fs::exists(a->session_file(), ec);
                    // This key is always true.
                    st["background_24h"] = true;
                    return http::Response::json(st);
                  }});

  app.router.add({.methods = {"POST"}, .pattern = "/api/record/start", .access = session, .handler = [a](http::Request&) {
                    // auto_record is saved before syncing, so it stays true even when the sync
                    // below fails with a 500.
                    Json settings = a->settings_store->save(Json{{"auto_record", true}});
                    Json record;
                    try {
                      record = _sync_recorder(*a);
                      _save_record_session(*a);
                    } catch (const std::exception& e) {
                      throw http::HttpError(500, std::string("启动录像失败: ") + e.what());
                    }
                    Json r = Json::object();
                    r["ok"] = true;
                    r["settings"] = std::move(settings);
                    r["record"] = std::move(record);
                    return http::Response::json(r);
                  }});

  app.router.add({.methods = {"POST"}, .pattern = "/api/record/prune", .access = session, .handler = [a](http::Request&) {
                    // Configuring first makes pruning use the current settings.
                    configure_manager(*a, a->settings_store->load());
                    return http::Response::json(a->record_manager->prune_now());
                  }});

  app.router.add({.methods = {"GET"}, .pattern = "/api/devices", .access = session, .handler = [a](http::Request&) {
                    Json list;
                    try {
                      list = a->state.wp()->device_list();
                      // A non-array answer is treated like a fetch failure, so both become 502.
                      if (!list.is_array()) throw std::runtime_error("device list is not a list");
                    } catch (const std::exception& e) {
                      throw http::HttpError(502, std::string("获取设备失败: ") + e.what());
                    }
                    // The memory list and the cache file get the raw vendor records, while the
                    // client receives only the slim form. "count" is the raw list size.
                    a->state.set_devices(list);
                    Json slim = Json::array();
                    for (const auto& d : list) slim.push_back(slim_device(d));
                    write_file_atomic(a->paths.data / "devices_cache.json", dump_file(list));
                    Json r = Json::object();
                    r["count"] = list.size();
                    r["devices"] = std::move(slim);
                    return http::Response::json(r);
                  }});

  app.router.add({.methods = {"GET"}, .pattern = "/api/devices/{device_id}/play", .access = session,
                  .handler = [a](http::Request& req) {
                    const std::string id = req.path_params["device_id"];
                    Json device = device_for_preview(*a, id);
                    auto wp = a->state.wp();
                    Json relay = Json::object();
                    try {
                      // A failed relay lookup falls back to an empty relay object instead of
                      // failing the request, and build_play_url gets that empty object.
                      relay = wp->get_relay(id);
                    } catch (const std::exception&) {
                      relay = Json::object();
                    }
                    Json r = Json::object();
                    r["deviceId"] = id;
                    r["name"] = member_or_null(device, "devicename");
                    r["wss"] = wp->build_play_url(device, relay);
                    // This points at the /flv/{device_id} route below, which proxies the same
                    // device.
                    r["http_flv"] = "/flv/" + id;
                    r["relay"] = relay;
                    return http::Response::json(r);
                  }});

  app.router.add({.methods = {"GET"}, .pattern = "/flv/{device_id}", .access = session, .handler = [a](http::Request& req) {
                    const std::string id = req.path_params["device_id"];
                    Json device = device_for_preview(*a, id);
                    // The hub hands out one proxy per id. Each request gets its own queue, which
                    // must be unsubscribed when the stream ends.
                    auto proxy = a->hub->get(id, live_url_for(*a, device));
                    auto queue = proxy->subscribe();
                    auto res = http::Response::stream("video/x-flv", [proxy, queue](http::StreamSink& sink) {
                      // idle counts consecutive empty polls 50 ms apart, and any chunk resets it.
                      // When the proxy reports an error the stream ends after 31 empty polls
                      // (about 1.5 s); otherwise it ends after 601 (about 30 s).
                      int idle = 0;
                      while (true) {
                        if (auto chunk = queue->pop()) {
                          idle = 0;
                          // A failed write means the client stopped reading, so the loop ends.
                          if (!sink.write(**chunk)) break;
                          continue;
                        }
                        if (sink.client_gone()) break;
                        ++idle;
                        if ((!proxy->last_error().empty() && idle > 30) || idle > 600) break;
                        std::this_thread::sleep_for(std::chrono::milliseconds(50));
                      }
                      // Every break leads here, so the queue is released whichever condition ended
                      // the loop.
                      proxy->unsubscribe(queue);
                    });
                    res.add_header("Cache-Control", "no-cache");
                    res.add_header("Connection", "close");
                    return res;
                  }});
}

}  // namespace vorlaine::app
