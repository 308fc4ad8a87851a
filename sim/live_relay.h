// The simulated live relay: a WSS server on loopback that answers
// "/h5player/live" like the vendor's relay. It checks the opening handshake
// (path, Origin, User-Agent, no query in the address) and the hello, then
// streams a synthetic camera (camera_stream.h) paced in real time, and keeps
// for every connection the ordered list of media bodies it sent, so a test can
// compare what a client stored byte for byte. Broken rules go into a
// verification list and are refused: a bad handshake with an HTTP status, a
// bad hello with a WebSocket close (code 1008).
//
// It runs on a listening port of its own (own_server), or inside another
// HTTPS server whose handler passes the live requests to handle().
//
// Faults are queued like the simulator's other faults and hit the next
// connection(s), of one device or of any device.
//
// Thread-safety: every public member is thread-safe. handle() and the
// connections it takes over run on the HTTPS server's connection threads.
// stop() (also run by the destructor) must not be called from a connection
// thread; it ends every connection and, with its own server, waits for them.
#pragma once

#include "base/json.h"
#include "sim/body_log.h"
#include "sim/camera_stream.h"
#include "sim/https_server.h"
#include "sim/live_hello.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace vorlaine::sim {

// The User-Agent a browser-like client sends in the opening handshake.
extern const char* const kBrowserUserAgent;

struct LiveRelayOptions {
  bool own_server = true;  // false: no listening port; requests come through handle()
  std::string host = "127.0.0.1";
  unsigned short port = 0;  // 0: a free port
  std::string cert_file;    // PEM certificate chain and key of the listening address
  std::string key_file;

  std::string origin;                          // the Origin the handshake must carry; "" accepts any
  std::string user_agent = kBrowserUserAgent;  // the User-Agent it must carry; "" accepts any
  // A client that puts the query into the address (as the standalone HTTP-FLV
  // relay tool does) instead of sending a hello: allowed, the query is then
  // checked as the hello and Origin and User-Agent are not required.
  bool allow_query_in_url = false;
  HelloRules hello;  // product key, relayServer, token and device checks
  std::chrono::milliseconds hello_wait{10000};  // no hello by then: refused

  double speed = 1.0;    // media seconds per real second; 0: as fast as the client takes them
  int noise_every = 25;  // camera steps between text/empty/0x00/0x04/other messages; 0: none
  bool keep_bodies = true;  // false (benchmarks): count media bodies, keep none
  // Also writes every connection's start, media bodies (size and digests) and
  // end here (body_log.h): what long runs compare against instead of bodies.
  std::shared_ptr<BodyLog> body_log;
  std::filesystem::path media_cache;  // where ffmpeg's test clips are kept; "": encoded once per process
  CameraProfile camera;                        // every device without a profile of its own
  std::map<std::string, CameraProfile> cameras;  // device id -> profile

  // Also told of every broken rule (for the simulator's common list).
  std::function<void(const std::string& rule, const std::string& detail)> on_violation;
};

enum class LiveFaultKind {
  refuse,         // the opening handshake gets HTTP `status` (403); with a device id: a 1008 close after the hello
  drop,           // after `after` media messages the TCP connection just ends (no close frame)
  close,          // after `after` media messages a close frame (1000); `after` 0: right after opening
  silent,         // after `after` media messages nothing more is sent until the client leaves
  no_header,      // the stream lacks the 13-byte FLV start: its first media body is a tag
  second_header,  // after `after` media messages another body beginning with "FLV" comes
  burst,          // the first `after` messages go out as fast as possible, then pacing resumes
};

struct LiveFault {
  LiveFaultKind kind = LiveFaultKind::drop;
  std::string device_id;  // "": any device
  int connections = 1;    // connections it hits; -1: every one from now on
  long long after = 0;
  int status = 403;  // refuse: the HTTP status
};

// One connection as the relay saw it.
struct RelayConnection {
  std::size_t id = 0;   // its place in connections()
  std::string target;   // the request target of the opening handshake
  std::string origin;
  std::string hello;    // "" until received
  std::string device_id;
  std::vector<LiveFaultKind> faults;  // the faults that hit it
  bool ended = false;
  std::string outcome;  // set at the end: "refused 403", "hello refused: <rule>", "closed", "dropped",
                        // "client gone", "relay stopped", "silent"
  long long messages = 0;        // WebSocket messages sent, of every kind
  long long media_messages = 0;  // media messages sent (0x00 and a non-empty body)
  // Their bodies, in order (keep_bodies). A body is listed once its write
  // returned, which can be a moment after the client has it: wait_until().
  std::vector<std::shared_ptr<const std::string>> bodies;
};

class LiveRelay {
 public:
  // Prepares the default camera's test media and, with own_server, starts
  // listening. Throws std::runtime_error when either fails.
  explicit LiveRelay(LiveRelayOptions options);
  ~LiveRelay();
  LiveRelay(const LiveRelay&) = delete;
  LiveRelay& operator=(const LiveRelay&) = delete;

  // Own server only: its port, and "https://<host>:<port>".
  unsigned short port() const;
  std::string base_url() const;

  // Answers one request for "/h5player/live" (anything else: 404 and a
  // violation). The returned reply takes the connection over.
  SimReply handle(const SimRequest& request);

  void add_fault(LiveFault fault);
  void clear_faults();
  // Ends every running connection of `device_id` at once, as a dropped TCP
  // connection (no close frame); returns how many. Their outcome is "cut".
  int cut(const std::string& device_id);
  void set_camera(const std::string& device_id, CameraProfile profile);
  void set_speed(double speed);
  // The relayServer member every later hello must carry ("": not checked).
  void expect_relay_server(std::string relay_server);

  std::vector<RelayConnection> connections() const;
  RelayConnection connection(std::size_t id) const;  // throws std::out_of_range
  // Waits until `ready` holds for the connection list (checked under the
  // relay's lock at every change: keep it short, call nothing of the relay);
  // false when `limit` passed first or the relay stopped.
  bool wait_until(const std::function<bool(const std::vector<RelayConnection>&)>& ready,
                  std::chrono::milliseconds limit) const;

  // Broken rules: [{"path", "rule", "detail"}...], as the simulator lists them.
  Json violations() const;
  void clear_violations();

  void stop();

 private:
  void serve(TlsSocket& socket, const BeastRequest& request, std::size_t id);
  std::size_t open_record(const SimRequest& request);
  void violation(const std::string& rule, const std::string& detail);
  std::vector<LiveFault> take_faults(const std::string& device_id, bool refusals_only);
  CameraProfile camera_for(const std::string& device_id) const;
  void finish(std::size_t id, const std::string& outcome);
  bool pause_until(std::chrono::steady_clock::time_point when);

  LiveRelayOptions options_;
  mutable std::mutex mutex_;  // everything below but server_
  mutable std::condition_variable changed_;  // any change of the records
  std::condition_variable stop_cv_;          // only stop(): pacing waits are not woken by every message
  bool stopping_ = false;
  std::vector<RelayConnection> connections_;
  std::vector<LiveFault> faults_;
  Json violations_ = Json::array();
  std::set<int> open_fds_;  // sockets of running connections, shut down by stop()
  std::map<std::size_t, int> connection_fds_;  // connection id -> its socket, while it runs
  std::set<std::size_t> cut_;                  // connections ended by cut()
  std::unique_ptr<HttpsServer> server_;
};

}  // namespace vorlaine::sim
