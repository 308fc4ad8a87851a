/*
 * Builds a test PKI in a temporary folder, a TLS client context that trusts its CA, and a
 * LiveRelay serving the leaf certificate. The harness then derives live addresses and connection
 * settings from them. Also provides a polling helper, a joiner for relay bodies, and
 * StdoutCapture, which redirects file descriptor 1 into a file and restores it once.
 */
#include "live_harness.h"

#include "base/fs.h"
#include "net/tls_context.h"
#include "vendor_config.h"
#include "webplayer_api.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vorlaine::testing {

LiveHarness::LiveHarness(const std::function<void(sim::LiveRelayOptions&)>& adjust) {
  // dir_ is already constructed at this point, so the PKI files are written inside it and removed
  // with it.
  pki_ = make_test_pki(dir_.path());
  tls_ = net::make_tls_client_context(pki_.ca_cert.string());
  sim::LiveRelayOptions o;
  o.cert_file = pki_.leaf_cert.string();
  o.key_file = pki_.leaf_key.string();
  o.origin = kLiveOrigin;
  o.hello.product_key = kLiveProductKey;
  // Only kLiveToken passes the relay's token check.
  o.hello.token_valid = [](const std::string& t) { return t == kLiveToken; };
  o.speed = 1;
  // adjust runs after all the defaults are set, so it can override any of them before the relay is
  // created.
  if (adjust) adjust(o);
  relay_ = std::make_unique<sim::LiveRelay>(std::move(o));
}

std::string LiveHarness::live_url(const std::string& device_id) const {
  VendorConfig config;
  config.product_key = kLiveProductKey;
  // The URL comes from the service's own client, built from a device record whose region points at
  // the relay's /cds/live path and whose channel uses the relay's port.
  WebPlayerClient player(config, kLiveToken);
  const unsigned short port = relay_->port();
  Json device = {{"deviceid", device_id},
                 {"region", relay_->base_url() + "/cds/live"},
                 {"iplist", Json::array({Json{{"channelname", "720p"}, {"relayport", port}}})}};
  Json relay = {{"privateip", "127.0.0.1"}, {"relayport", port}};
  return player.build_play_url(device, relay);
}

LiveSettings LiveHarness::live_settings() const {
  LiveSettings s;
  s.tls = tls_;
  s.origin = kLiveOrigin;
  return s;
}

bool LiveHarness::wait_ended(std::size_t id, std::chrono::milliseconds limit) {
  // `id` indexes the relay's connection list; the size check makes a connection that does not
  // exist yet count as not ended.
  return relay_->wait_until([id](const auto& all) { return all.size() > id && all[id].ended; }, limit);
}

bool becomes_true(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // Uses the steady clock, so clock changes do not shorten the wait; one final check runs after
  // the deadline.
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

std::string joined(const std::vector<std::shared_ptr<const std::string>>& bodies, std::size_t from, std::size_t to) {
  std::string out;
  // `to` is clamped to the number of bodies, and from >= to yields an empty string.
  for (std::size_t i = from; i < to && i < bodies.size(); ++i) out += *bodies[i];
  return out;
}

StdoutCapture::StdoutCapture(fs::path file) : file_(std::move(file)) {
  // Flushing first makes output buffered before the capture go to the real standard output, not
  // into the file.
  std::fflush(stdout);
  saved_ = ::dup(STDOUT_FILENO);
  int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (saved_ < 0 || fd < 0) throw std::runtime_error("cannot capture standard output into " + file_.string());
  ::dup2(fd, STDOUT_FILENO);
  ::close(fd);
}

StdoutCapture::~StdoutCapture() { restore(); }

void StdoutCapture::restore() {
  // text(), lines() and the destructor all call this; done_ makes the restore and the file read
  // happen once.
  if (done_) return;
  done_ = true;
  // Flushes buffered writes into the file before descriptor 1 is switched back.
  std::fflush(stdout);
  ::dup2(saved_, STDOUT_FILENO);
  ::close(saved_);
  text_ = read_file(file_);
}

std::string StdoutCapture::text() {
  restore();
  return text_;
}

std::vector<std::string> StdoutCapture::lines(const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream in(text());
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(prefix)) out.push_back(line);
  return out;
}

}  // namespace vorlaine::testing
