/*
 * Talks to the service over plain HTTP on loopback, opening one HttpClient for each call. login
 * drives the QR flow until the poll answers ok, then takes the session cookie from Set-Cookie.
 * call and get_json send requests that carry that cookie. preview reads a live chunked stream for
 * a fixed time and strips the chunk framing. Answer::json turns a body that is not JSON into null,
 * and get_json treats that null as a failure.
 */
#include "service_api.h"

#include "support/http_client.h"

#include <poll.h>
#include <sys/socket.h>

#include <regex>
#include <stdexcept>
#include <thread>

namespace vorlaine::soak {

using testing::HttpClient;

Json Answer::json() const {
  // Parsing with exceptions off gives a discarded value on bad input; mapping it to null leaves
  // callers one case to test.
  Json j = Json::parse(body, nullptr, false);
  return j.is_discarded() ? Json() : j;
}

std::string url_encode(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    // '/' is left as is, so a path-like value keeps its separators. Every other byte outside the
    // unreserved set becomes %XX from its two nibbles; a space (0x20), for example, gives %20.
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string ServiceApi::login(unsigned short port) {
  // An empty cookie makes call send no Cookie header for the create request.
  ServiceApi api(port, "");
  auto created = api.call("POST", "/api/qr/create");
  if (created.status != 200) throw std::runtime_error("qr/create answered " + std::to_string(created.status));
  // Up to 100 polls 200 ms apart, about 20 seconds in all, before it gives up.
  for (int i = 0; i < 100; ++i) {
    HttpClient c("127.0.0.1", port);
    auto poll = c.request("GET", "/api/qr/poll");
    Json answer = Json::parse(poll.body, nullptr, false);
    // A poll body that is not JSON, or that has any other status, only means the login is not done
    // yet.
    if (!answer.is_discarded() && answer.value("status", "") == "ok") {
      std::smatch m;
      std::string set_cookie = poll.header("Set-Cookie");
      if (std::regex_search(set_cookie, m, std::regex("varo_web=([^;]+)"))) return m[1];
      throw std::runtime_error("login without a cookie");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  throw std::runtime_error("QR login did not complete");
}

Answer ServiceApi::call(const std::string& method, const std::string& target, const std::string& body) const {
  HttpClient c("127.0.0.1", port_);
  std::vector<std::pair<std::string, std::string>> headers;
  if (!cookie_.empty()) headers.emplace_back("Cookie", "varo_web=" + cookie_);
  if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
  auto a = c.request(method, target, headers, body);
  return {a.status, std::move(a.body)};
}

Json ServiceApi::get_json(const std::string& target) const {
  Answer a = call("GET", target);
  if (a.status != 200) throw std::runtime_error(target + " answered " + std::to_string(a.status));
  Json j = a.json();
  if (j.is_null()) throw std::runtime_error(target + " answered no JSON");
  return j;
}

Answer ServiceApi::preview(const std::string& device_id, double seconds) const {
  HttpClient c("127.0.0.1", port_);
  c.send_bytes("GET /flv/" + device_id + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: varo_web=" + cookie_ + "\r\n\r\n");
  std::string raw;
  // The deadline comes from steady_clock, so wall-clock changes neither stretch nor cut the read.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
  char buf[65536];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{c.fd(), POLLIN, 0};
    // The 200 ms poll timeout lets the loop recheck the deadline while the stream is silent.
    if (::poll(&p, 1, 200) <= 0) continue;
    ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
    // The peer closed or recv failed: keep whatever already arrived.
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  Answer a;
  auto head_end = raw.find("\r\n\r\n");
  // Without a complete header the answer has status 0 and an empty body.
  if (head_end == std::string::npos) return a;
  std::smatch m;
  std::string head = raw.substr(0, head_end);
  if (std::regex_search(head, m, std::regex("^HTTP/1\\.1 (\\d+)"))) a.status = std::stoi(m[1]);
  // Chunked: take the chunk data, stop at an incomplete chunk.
  std::size_t at = head_end + 4;
  while (at < raw.size()) {
    auto crlf = raw.find("\r\n", at);
    if (crlf == std::string::npos) break;
    // The chunk size line is hex; "1a", for example, means 26 bytes of data.
    std::size_t size = std::stoul(raw.substr(at, crlf - at), nullptr, 16);
    // A zero-size chunk ends the stream. A chunk cut off by the deadline keeps its partial bytes,
    // and then parsing stops.
    if (size == 0 || crlf + 2 + size > raw.size()) {
      if (size > 0) a.body.append(raw, crlf + 2, raw.size() - crlf - 2);
      break;
    }
    a.body.append(raw, crlf + 2, size);
    // The two extra bytes skip the CRLF that follows the chunk data.
    at = crlf + 2 + size + 2;
  }
  return a;
}

}  // namespace vorlaine::soak
