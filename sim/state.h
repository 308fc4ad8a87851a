// What the simulated camera cloud remembers: its keys, QR logins, issued
// tokens, the device list, relays, queued faults and the verification log
// (every request that broke a format or signature rule).
//
// Thread-safety: every member function takes the state's lock; the handler
// threads and the control calls share one SimState.
#pragma once

#include "base/json.h"

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vorlaine::sim {

struct SimOptions {
  std::string host = "127.0.0.1";
  unsigned short port = 0;  // 0: a free port
  std::string cert_file;    // PEM certificate chain of the listening address
  std::string key_file;     // its PEM private key
  // The vendor keys the clients must sign with.
  std::string app_key = "SimAppKey0001";
  std::string app_secret = "SimAppSecret0001";
  std::string product_key = "5e1f0c3a-9b2";
  std::string webplayer_secret = "simulated_player_signing_salt";
  std::string phone = "13800138000";  // the account a QR login confirms
  int qr_auto_confirm_ms = -1;        // confirm a QR login this long after its creation; -1: only by control
  int qr_expire_ms = 200000;          // a QR login expires this long after its creation
  int plain_every = 3;                // every n-th player reply is plain JSON, not wrapped (0: never)
  Json devices;                       // the device list; null for the built-in one
  Json relays;                        // device id -> relay record; null for the built-in ones
  bool verbose = false;               // one log line per request
  // The live relay (live_relay.h): bodies kept per connection in memory, a
  // body log file (body_log.h) when not empty, the cameras' video bitrate in
  // kbit/s (0: the encoder's choice).
  bool keep_bodies = true;
  std::string body_log;
  int camera_kbit = 0;
};

// One fault to inject into the next request(s) to a path.
struct Fault {
  std::string path;    // "" matches every vendor path
  std::string kind;    // "status", "redirect", "delay", "drop", "broken", "reply", "plain"
  int status = 500;    // for "status"
  int delay_ms = 0;    // for "delay"
  Json body;           // for "reply": the reply object
  bool wrapped = true; // for "reply" on the player API
  int count = 1;       // how many requests it hits
};

struct QrLogin {
  std::string device_id;
  std::chrono::steady_clock::time_point created;
  bool confirmed = false;
  bool expired = false;
  std::string phone;
};

struct GatewayToken {
  std::string phone;
  std::string device_id;
};

class SimState {
 public:
  explicit SimState(SimOptions options);

  const SimOptions& options() const { return options_; }  // keys and host never change

  void record_violation(const std::string& path, const std::string& rule, const std::string& detail);
  Json violations() const;
  void clear_violations();

  void add_fault(Fault fault);
  void clear_faults();
  // Takes one hit of the first fault that matches `path`.
  std::optional<Fault> take_fault(const std::string& path);

  // QR logins.
  std::string create_qr(const std::string& device_id);
  std::optional<QrLogin> qr(const std::string& hjq_token);
  // Confirms the login `hjq_token` ("" for the newest); false when unknown.
  bool confirm_qr(const std::string& hjq_token, const std::string& phone);
  bool expire_qr(const std::string& hjq_token);

  std::string issue_gateway_token(const std::string& phone, const std::string& device_id);
  std::optional<GatewayToken> gateway_token(const std::string& token) const;
  std::string issue_sd_token(const std::string& phone);
  bool sd_token_valid(const std::string& token) const;
  void revoke_sd_tokens();

  Json devices() const;
  void set_devices(Json devices);
  // The relay record of a device; nullopt for an unknown device.
  std::optional<Json> relay(const std::string& device_id) const;
  void set_relays(Json relays);

  void set_plain_every(int n);
  void set_qr_auto_confirm_ms(int ms);
  // Whether this player reply goes out plain (every plain_every-th one).
  bool next_reply_plain();

  // The SNI name of the latest vendor request ("" when it sent none).
  void note_server_name(const std::string& name);
  std::string last_server_name() const;

  // Every secret handed out or held so far, for checks that none leaked:
  // {"keys": [app secret, player salt], "tokens": [gateway, sdToken and QR tokens]}.
  Json secrets() const;

  void set_port(unsigned short port);
  unsigned short port() const;

 private:
  mutable std::mutex mutex_;
  SimOptions options_;
  unsigned short port_ = 0;
  Json violations_ = Json::array();
  std::deque<Fault> faults_;
  std::map<std::string, QrLogin> qr_logins_;
  std::string newest_qr_;
  std::map<std::string, GatewayToken> gateway_tokens_;
  std::map<std::string, std::string> sd_tokens_;  // sdToken -> phone
  Json devices_;
  Json relays_;
  long replies_ = 0;
  std::string last_server_name_;
  std::vector<std::string> issued_;  // every token ever issued, revoked ones too
};

// The built-in device list: Chinese names with markup characters, a record
// with only "deviceId" and one without "iplist"; regions on this simulator.
Json default_devices(const std::string& host, unsigned short port);
Json default_relays(const std::string& host, unsigned short port);

}  // namespace vorlaine::sim
