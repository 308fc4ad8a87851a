/*
 * Builds the service. It resolves the folders from the program's location, loads the vendor
 * configuration from the data folder, creates the process-wide objects and registers every route
 * group on the router. Listen settings are read from the environment separately; main calls
 * make_app first, then listen_config_from_env, and a throw from either stops startup.
 */
#include "app/app.h"

#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"
#include "net/tls_context.h"
#include "runtime_env.h"

#include <cctype>
#include <cstdlib>
#include <stdexcept>

namespace vorlaine::app {
namespace {
// Unset and set-but-empty both give an empty string.
std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}
}  // namespace

Paths resolve_paths() {
  Paths p;
  // The program is expected in root/server, so the root is two levels above the program file.
  p.root = executable_path().parent_path().parent_path();
  p.web = p.root / "web";
  p.fallback_data = p.root / "data";
  // runtime_env::data_dir receives root/data as the folder to use when it finds no other.
  p.data = runtime_env::data_dir(p.fallback_data.string());
  return p;
}

LiveSettings live_settings(const VendorConfig& config) {
  LiveSettings live;
  live.origin = config.gateway_base;
  // A bad CA file is logged and leaves live.tls empty, so startup goes on and only live streams
  // fail.
  try {
    live.tls = net::make_tls_client_context(config.ca_file);
  } catch (const std::exception& e) {
    log_line("startup", std::string("TLS settings unusable, live streams will fail: ") + e.what());
  }
  return live;
}

std::shared_ptr<VAROClient> App::new_client() const { return std::make_shared<VAROClient>(config); }

std::shared_ptr<WebPlayerClient> App::new_wp(const std::string& sd_token) const {
  return std::make_shared<WebPlayerClient>(config, sd_token);
}

std::unique_ptr<App> make_app(Paths paths, LiveSettings live) {
  auto app = std::make_unique<App>();
  app->paths = std::move(paths);
  app->config = VendorConfig::load(app->paths.data);
  // Settings passed in with a TLS context are used as they are; otherwise they come from the
  // loaded configuration, which is why the configuration is loaded first.
  if (!live.tls) live = live_settings(app->config);
  app->hub = std::make_unique<ProxyHub>(live);
  app->settings_store = std::make_unique<SettingsStore>(app->paths.data / "settings.json");
  app->record_manager = std::make_unique<RecordManager>(live);
  app->state.set_client(app->new_client());
  app->state.set_wp(app->new_wp());
  app->ffmpeg = std::make_unique<flv2mp4::FfmpegLocator>(app->config.ffmpeg, app->paths.root / "server");
  app->now = [] {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  };
  App* raw = app.get();
  // The raw pointer stays valid because the App object never moves inside its unique_ptr; the
  // check must not outlive the App.
  app->router.set_session_check([raw](const http::Request& req) { return _web_authed(*raw, req); });
  register_page_routes(*app);
  register_settings_routes(*app);
  register_playback_routes(*app);
  register_login_routes(*app);
  register_recording_routes(*app);
  return app;
}

ListenConfig listen_config_from_env() {
  ListenConfig c;
  const char* host = std::getenv("VARO_HOST");
  c.host = host ? host : "0.0.0.0";
  std::string port = env_or_empty("VARO_PORT");
  if (port.empty()) port = env_or_empty("wizard_port");
  if (port.empty()) port = "8787";
  // Whitespace is trimmed and one leading plus is removed; the rest must be one to five digits up
  // to 65535, so "+080" gives 80, and "70000" or "8a" throws.
  std::string digits = trim(port);
  if (!digits.empty() && digits[0] == '+') digits.erase(0, 1);
  bool ok = !digits.empty() && digits.size() <= 5;
  for (char ch : digits) ok = ok && std::isdigit(static_cast<unsigned char>(ch));
  if (!ok || std::stoul(digits) > 65535) throw std::invalid_argument("port is not a whole number from 0 to 65535: " + port);
  c.port = static_cast<unsigned short>(std::stoul(digits));
  c.unix_socket = trim(env_or_empty("SOCKET_PATH"));
  return c;
}

}  // namespace vorlaine::app
