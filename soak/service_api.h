// The service's own HTTP API as a browser would use it: the QR login that
// yields the web session cookie, settings, record status, playback and the
// live preview stream. Each call opens a connection of its own (a killed
// service makes it throw, which the callers count and carry on).
#pragma once

#include "base/json.h"

#include <chrono>
#include <string>

namespace vorlaine::soak {

struct Answer {
  int status = 0;
  std::string body;
  Json json() const;  // null when the body is not JSON
};

class ServiceApi {
 public:
  ServiceApi(unsigned short port, std::string cookie) : port_(port), cookie_(std::move(cookie)) {}

  // The QR login to its end (the simulator confirms by itself); returns the cookie. Throws.
  static std::string login(unsigned short port);

  Answer call(const std::string& method, const std::string& target, const std::string& body = "") const;
  Json get_json(const std::string& target) const;  // throws unless 200 and JSON

  // Reads the live preview of a camera for `seconds`; returns the body bytes
  // received (chunk framing removed) and the status. Throws on connect failure.
  Answer preview(const std::string& device_id, double seconds) const;

 private:
  unsigned short port_;
  std::string cookie_;
};

// Percent-encodes a query value (UTF-8 bytes).
std::string url_encode(const std::string& text);

}  // namespace vorlaine::soak
