// The service's main module: its folders, the process-wide objects, the
// shared state and the routes. Built once at process entry on the main
// thread; afterwards the router is read-only and every object carries its
// own thread-safety (see their headers).
#pragma once

#include "app/state.h"
#include "flv2mp4.h"
#include "flv_proxy.h"
#include "http/router.h"
#include "recorder.h"
#include "settings_store.h"
#include "vendor_config.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace vorlaine::app {

namespace fs = std::filesystem;

struct Paths {
  fs::path root;           // install root: the folder holding server/ and web/
  fs::path web;            // root/web
  fs::path fallback_data;  // root/data, whatever the data folder is
  fs::path data;           // TRIM_PKGVAR when set, else root/data
};

// The install root from the program's own file (links resolved): the program
// lies in root/server. Creates the data folder.
Paths resolve_paths();

inline constexpr const char* WEB_COOKIE = "varo_web";

struct App {
  Paths paths;
  VendorConfig config;
  std::unique_ptr<ProxyHub> hub;
  std::unique_ptr<SettingsStore> settings_store;
  std::unique_ptr<RecordManager> record_manager;
  State state;
  std::unique_ptr<flv2mp4::FfmpegLocator> ffmpeg;
  http::Router router;

  // Seconds since the epoch; replaced by tests that move the clock.
  std::function<double()> now;
  // How often the device watch wakes.
  std::chrono::milliseconds watch_interval{60000};

  fs::path session_file() const { return paths.data / "record_session.json"; }
  fs::path old_session_file() const { return paths.data / "local_session.json"; }
  std::string fallback_data() const { return paths.fallback_data.string(); }
  std::shared_ptr<VAROClient> new_client() const;
  std::shared_ptr<WebPlayerClient> new_wp(const std::string& sd_token = "") const;
};

// Creates the process-wide objects in their order and registers every route.
std::unique_ptr<App> make_app(Paths paths, LiveSettings live = {});
// The live-connection settings of the configuration (TLS, Origin).
LiveSettings live_settings(const VendorConfig& config);

void register_page_routes(App& app);
void register_settings_routes(App& app);
void register_playback_routes(App& app);
void register_login_routes(App& app);
void register_recording_routes(App& app);

// ---- recording credential and web session ----
bool _has_record_auth(const App& app);
bool _web_authed(const App& app, const http::Request& req);
void _require_web(const App& app, const http::Request& req);  // throws the 401
void _save_record_session(App& app);
bool _load_record_session(App& app);
void _refresh_sd_token(App& app);
std::string new_web_session_id();

// ---- recording supervision ----
// "A, else B, else ...": the first member of `keys` that is present and not
// null, false, 0, empty text or an empty list; `last` when there is none.
Json else_chain(const Json& record, std::initializer_list<const char*> keys, const Json& last = nullptr);
Json _fix_record_dir(App& app);
std::optional<Json> _device_by_id(const App& app, const std::string& device_id);
std::vector<std::string> _device_ids(const Json& devices);
struct DeviceRefresh {
  Json devices;
  bool available;
};
DeviceRefresh _refresh_devices(App& app);
Json _apply_record_targets(App& app, const std::optional<Json>& settings = std::nullopt);
std::string _play_url_for(App& app, const std::string& device_id);
std::string _name_for(const App& app, const std::string& device_id);
Json _sync_recorder(App& app);
Json _ensure_recording_running(App& app);
void _start_device_watch(App& app);
void device_watch_tick(App& app);
void startup_actions(App& app);
void configure_manager(App& app, const Json& settings);
// The live URL of a device record (relay looked up; an empty relay on failure).
std::string live_url_for(App& app, const Json& device);

// Listen settings from VARO_HOST, VARO_PORT, wizard_port and SOCKET_PATH.
struct ListenConfig {
  std::string host;
  unsigned short port;
  std::string unix_socket;
};
// Throws std::invalid_argument when the port is not a whole number in range.
ListenConfig listen_config_from_env();

}  // namespace vorlaine::app
