// The service's main module: its folders, process-wide objects and routes.
// Built once at process entry on the main thread; afterwards the router is
// read-only and the objects carry their own thread-safety.
#pragma once

#include "flv2mp4.h"
#include "http/router.h"
#include "settings_store.h"

#include <filesystem>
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

struct App {
  Paths paths;
  std::unique_ptr<SettingsStore> settings_store;
  std::unique_ptr<flv2mp4::FfmpegLocator> ffmpeg;
  http::Router router;
};

// Creates the process-wide objects in their order and registers every route.
std::unique_ptr<App> make_app(Paths paths);

void register_page_routes(App& app);
void register_settings_routes(App& app);
void register_playback_routes(App& app);

// Listen settings from VARO_HOST, VARO_PORT, wizard_port and SOCKET_PATH.
struct ListenConfig {
  std::string host;
  unsigned short port;
  std::string unix_socket;
};
// Throws std::invalid_argument when the port is not a whole number in range.
ListenConfig listen_config_from_env();

}  // namespace vorlaine::app
