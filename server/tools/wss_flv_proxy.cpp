// wss-flv-proxy: serves camera live streams, read from the vendor's live
// relays over WebSocket, as HTTP-FLV at /flv/<name> for programs such as
// ffmpeg. It shares only the live stream message format with the service.
#include "base/fs.h"
#include "base/log.h"
#include "net/tls_context.h"
#include "tools/relay_config.h"
#include "tools/relay_handler.h"
#include "tools/relay_http.h"
#include "tools/relay_upstream.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

using namespace vorlaine;
using namespace vorlaine::relay;

int main(int argc, char** argv) {
#ifndef _WIN32
  std::signal(SIGPIPE, SIG_IGN);  // a client that leaves mid-write is a failed write, not the end of the tool
#endif
  RelayOptions options;
  try {
    std::filesystem::path program;
    try {
      program = executable_path();
    } catch (const std::exception&) {
      program = argv[0];
    }
    options = parse_command_line(std::vector<std::string>(argv + 1, argv + argc), default_streams_file(program));
  } catch (const UsageError& e) {
    std::fputs(usage_text().c_str(), stderr);
    log_error(std::string("wss-flv-proxy: error: ") + e.what());
    return 2;
  }
  if (options.help) {
    std::fputs(usage_text().c_str(), stdout);
    return 0;
  }

  std::vector<StreamEntry> entries;
  UpstreamSettings upstream;
  try {
    entries = read_streams_file(options.streams);
    const char* ca_file = std::getenv("VARO_CA_FILE");
    upstream.tls = net::make_tls_client_context(ca_file ? ca_file : "");
  } catch (const std::exception& e) {
    log_error(std::string("wss-flv-proxy: ") + e.what());
    return 1;
  }

  auto streams = std::make_shared<StreamMap>();
  for (const auto& entry : entries) {
    if (entry.url.empty()) {
      log_plain("skip " + entry.name + " no play url");
      continue;
    }
    // A later entry with the same name takes the name over; the earlier
    // connection is still made but no longer served.
    auto fanout = std::make_shared<FanOut>();
    (*streams)[entry.name] = fanout;
    start_upstream(entry.url, fanout, upstream);
    log_plain("proxy /flv/" + entry.name + "  <=  " + entry.name);
  }

  try {
    HttpServer server(options.host, options.port, make_handler(streams, HandlerSettings{options.idle_end}));
    const std::string port = std::to_string(server.port());
    log_plain("HTTP-FLV ready: http://127.0.0.1:" + port + "/flv/<name>");
    log_plain("ffmpeg example:");
    log_plain("  ffmpeg -i http://127.0.0.1:" + port + "/flv/市场 -c copy out.mp4");
    server.serve_forever();
  } catch (const std::exception& e) {
    log_error("wss-flv-proxy: cannot listen on " + options.host + ":" + std::to_string(options.port) + ": " + e.what());
    return 1;
  }
}
