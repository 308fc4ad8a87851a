/*
 * Keeps the simulated cloud's memory behind one mutex: the verification log, queued faults, QR
 * logins, issued tokens, devices, relays and the reply counter. Past the constructor, each method
 * here holds the lock for its whole body and returns copies, so handler threads and control calls
 * see whole snapshots. Random tokens are drawn before the lock is taken. Every issued token also
 * goes into issued_, which secrets() reports even after revocation.
 */
#include "sim/state.h"

#include "base/log.h"
#include "base/random.h"

namespace vorlaine::sim {

SimState::SimState(SimOptions options) : options_(std::move(options)) {}

void SimState::record_violation(const std::string& path, const std::string& rule, const std::string& detail) {
  // Logged before the lock is taken, so the log call never runs while other threads wait on the
  // state.
  log_line("sim", "violation on " + path + ": " + rule);
  std::lock_guard lock(mutex_);
  Json entry = Json::object();
  entry["path"] = path;
  entry["rule"] = rule;
  entry["detail"] = detail;
  violations_.push_back(std::move(entry));
}

Json SimState::violations() const {
  std::lock_guard lock(mutex_);
  return violations_;
}

void SimState::clear_violations() {
  std::lock_guard lock(mutex_);
  violations_ = Json::array();
}

void SimState::add_fault(Fault fault) {
  std::lock_guard lock(mutex_);
  faults_.push_back(std::move(fault));
}

void SimState::clear_faults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

// Scans faults in the order they were added, and an empty path matches any path. The returned copy
// keeps the count from before this hit. A fault added with count 2 comes back twice, the second
// time with count 1, and is then erased. A count of 0 or less still hits once.
std::optional<Fault> SimState::take_fault(const std::string& path) {
  std::lock_guard lock(mutex_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (!it->path.empty() && it->path != path) continue;
    Fault hit = *it;
    if (--it->count <= 0) faults_.erase(it);
    return hit;
  }
  return std::nullopt;
}

std::string SimState::create_qr(const std::string& device_id) {
  std::string token = random_hex(16);
  std::lock_guard lock(mutex_);
  qr_logins_[token] = QrLogin{device_id, std::chrono::steady_clock::now(), false, false, ""};
  newest_qr_ = token;
  issued_.push_back(token);
  return token;
}

std::optional<QrLogin> SimState::qr(const std::string& hjq_token) {
  std::lock_guard lock(mutex_);
  auto it = qr_logins_.find(hjq_token);
  if (it == qr_logins_.end()) return std::nullopt;
  QrLogin& login = it->second;
  // Expiry and auto-confirmation are decided lazily, at read time. Expiry is checked first, so a
  // login read only after both limits have passed expires instead of confirming. A confirmed login
  // never expires by age. With auto-confirm at 1000 ms, a first read at 1500 ms confirms it with
  // the configured phone.
  auto age = std::chrono::steady_clock::now() - login.created;
  if (!login.confirmed && age >= std::chrono::milliseconds(options_.qr_expire_ms)) login.expired = true;
  if (!login.confirmed && !login.expired && options_.qr_auto_confirm_ms >= 0 &&
      age >= std::chrono::milliseconds(options_.qr_auto_confirm_ms)) {
    login.confirmed = true;
    login.phone = options_.phone;
  }
  return login;
}

bool SimState::confirm_qr(const std::string& hjq_token, const std::string& phone) {
  std::lock_guard lock(mutex_);
  // An empty token targets the newest login from create_qr. A login that is already confirmed can
  // be confirmed again with a new phone.
  auto it = qr_logins_.find(hjq_token.empty() ? newest_qr_ : hjq_token);
  if (it == qr_logins_.end() || it->second.expired) return false;
  it->second.confirmed = true;
  it->second.phone = phone.empty() ? options_.phone : phone;
  return true;
}

bool SimState::expire_qr(const std::string& hjq_token) {
  std::lock_guard lock(mutex_);
  auto it = qr_logins_.find(hjq_token.empty() ? newest_qr_ : hjq_token);
  if (it == qr_logins_.end()) return false;
  it->second.expired = true;
  // Clearing confirmed as well lets a control call expire a login that was already confirmed.
  it->second.confirmed = false;
  return true;
}

std::string SimState::issue_gateway_token(const std::string& phone, const std::string& device_id) {
  std::string token = "gw-" + random_hex(16);
  std::lock_guard lock(mutex_);
  gateway_tokens_[token] = GatewayToken{phone, device_id};
  issued_.push_back(token);
  return token;
}

std::optional<GatewayToken> SimState::gateway_token(const std::string& token) const {
  std::lock_guard lock(mutex_);
  auto it = gateway_tokens_.find(token);
  if (it == gateway_tokens_.end()) return std::nullopt;
  return it->second;
}

std::string SimState::issue_sd_token(const std::string& phone) {
  std::string token = "sd-" + random_hex(16);
  std::lock_guard lock(mutex_);
  sd_tokens_[token] = phone;
  issued_.push_back(token);
  return token;
}

bool SimState::sd_token_valid(const std::string& token) const {
  std::lock_guard lock(mutex_);
  return sd_tokens_.count(token) > 0;
}

void SimState::revoke_sd_tokens() {
  std::lock_guard lock(mutex_);
  // Only the live map is cleared; the tokens stay in issued_, so secrets() still lists them.
  sd_tokens_.clear();
}

Json SimState::devices() const {
  std::lock_guard lock(mutex_);
  return devices_;
}

void SimState::set_devices(Json devices) {
  std::lock_guard lock(mutex_);
  devices_ = std::move(devices);
}

std::optional<Json> SimState::relay(const std::string& device_id) const {
  std::lock_guard lock(mutex_);
  auto it = relays_.find(device_id);
  if (it == relays_.end()) return std::nullopt;
  return *it;
}

void SimState::set_relays(Json relays) {
  std::lock_guard lock(mutex_);
  relays_ = std::move(relays);
}

void SimState::set_plain_every(int n) {
  std::lock_guard lock(mutex_);
  options_.plain_every = n;
}

void SimState::set_qr_auto_confirm_ms(int ms) {
  std::lock_guard lock(mutex_);
  options_.qr_auto_confirm_ms = ms;
}

// One counter advances on every call and is shared by all player replies. With plain_every 3,
// calls 3, 6 and 9 return true. With 0 the counter still advances but never yields true.
bool SimState::next_reply_plain() {
  std::lock_guard lock(mutex_);
  ++replies_;
  return options_.plain_every > 0 && replies_ % options_.plain_every == 0;
}

void SimState::note_server_name(const std::string& name) {
  std::lock_guard lock(mutex_);
  last_server_name_ = name;
}

std::string SimState::last_server_name() const {
  std::lock_guard lock(mutex_);
  return last_server_name_;
}

Json SimState::secrets() const {
  std::lock_guard lock(mutex_);
  Json s = Json::object();
  s["keys"] = Json::array({options_.app_secret, options_.webplayer_secret});
  s["tokens"] = issued_;
  return s;
}

void SimState::set_port(unsigned short port) {
  std::lock_guard lock(mutex_);
  port_ = port;
  // Devices and relays are filled only while still null, because the built-in ones embed the bound
  // port. A second call leaves them as they are, and so does a list set earlier.
  if (devices_.is_null()) devices_ = options_.devices.is_null() ? default_devices(options_.host, port) : options_.devices;
  if (relays_.is_null()) relays_ = options_.relays.is_null() ? default_relays(options_.host, port) : options_.relays;
}

unsigned short SimState::port() const {
  std::lock_guard lock(mutex_);
  return port_;
}

// Each region points back at this simulator, so the built-in devices' live addresses reach its
// relay on the same host and port.
Json default_devices(const std::string& host, unsigned short port) {
  const std::string region = "https://" + host + ":" + std::to_string(port);
  Json living = Json::object();
  living["deviceid"] = "xxxxS_0a1b2c3d4e5f";
  living["devicename"] = "客厅 <b>&\"'";
  living["onlineStatus"] = 1;
  living["serialNumber"] = "SN0A1B2C";
  living["region"] = region + "/cds/live";
  living["iplist"] = Json::array({Json{{"channelname", "720p"}, {"relayport", port}}});
  living["shareid"] = "";
  living["thumbnail"] = region + "/thumb/1.jpg";

  Json door = Json::object();  // only "deviceId", no "iplist", a region without scheme
  door["deviceId"] = "xxxxS_00ff00ff00ff";
  door["devicetitle"] = "门口 <script>alert(1)</script>";
  door["deviceStatus"] = 0;
  door["region"] = host + ":" + std::to_string(port);
  door["imageUrl"] = "";
  return Json::array({living, door});
}

Json default_relays(const std::string& host, unsigned short port) {
  Json relays = Json::object();
  // Keyed by the ids from default_devices. The first record gives an address and a port, the
  // second only a host.
  relays["xxxxS_0a1b2c3d4e5f"] = Json{{"privateip", host}, {"relayport", port}};
  relays["xxxxS_00ff00ff00ff"] = Json{{"relayhost", host}};
  return relays;
}

}  // namespace vorlaine::sim
