// Process entry of the recording service.
#include "app/app.h"

#include "base/log.h"
#include "http/server.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace {

// Ends the process without running static destructors, which could race the
// background threads that are still running.
[[noreturn]] void end_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace

int main() {
  using namespace vorlaine;
  std::unique_ptr<app::App> application;  // lives until the process ends
  app::ListenConfig listen;
  try {
    application = app::make_app(app::resolve_paths());
    listen = app::listen_config_from_env();
  } catch (const std::exception& e) {
    log_error(std::string("[startup] cannot start: ") + e.what());
    end_process(1);
  }

  http::ServerOptions options;
  options.host = listen.host;
  options.port = listen.port;
  options.unix_socket = listen.unix_socket;
  http::Server server(application->router, options);
  app::App& service = *application;
  int status = server.run([&service] { app::startup_actions(service); });
  end_process(status);
}
