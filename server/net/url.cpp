/*
 * Splits absolute ws, wss, http and https addresses into scheme, host, port and request target,
 * and rebuilds the Host header value from them. parse_url rejects anything it cannot split cleanly
 * with std::invalid_argument. is_ip_literal lets callers choose between an address check and SNI.
 */
#include "net/url.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <charconv>
#include <stdexcept>

namespace vorlaine::net {

std::string Url::host_header() const {
  // IPv6 hosts, the only ones containing ':', get their brackets back. Host "::1" with https gives
  // "[::1]:8443" on port 8443 and "[::1]" on port 443.
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  bool default_port = (port == 443 && secure()) || (port == 80 && !secure());
  if (!default_port) h += ":" + std::to_string(port);
  return h;
}

Url parse_url(std::string_view text) {
  Url url;
  auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) throw std::invalid_argument("address without scheme");
  url.scheme.assign(text.substr(0, scheme_end));
  // The scheme is compared case-insensitively: "HTTPS" becomes "https".
  std::transform(url.scheme.begin(), url.scheme.end(), url.scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (url.scheme != "https" && url.scheme != "http" && url.scheme != "wss" && url.scheme != "ws")
    throw std::invalid_argument("unsupported address scheme: " + url.scheme);
  std::string_view rest = text.substr(scheme_end + 3);
  // The authority ends at the first '/', '?' or '#'; tail keeps everything from there.
  auto authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view tail = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  if (authority.find('@') != std::string_view::npos) throw std::invalid_argument("credentials in an address are not supported");

  std::string_view port_text;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) throw std::invalid_argument("unclosed IPv6 literal");
    // For "[::1]:8443" the host is "::1" and port_text is "8443"; anything other than ':' after
    // ']' is refused.
    url.host.assign(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') throw std::invalid_argument("bad address authority");
      port_text = after.substr(1);
    }
  } else {
    // The last colon splits host from port: "h:8080" gives port 8080, while "h:" leaves port_text
    // empty, so the default port applies.
    auto colon = authority.rfind(':');
    url.host.assign(authority.substr(0, colon));
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  if (url.host.empty()) throw std::invalid_argument("address without host");
  if (!port_text.empty()) {
    unsigned int port = 0;
    auto res = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // from_chars accepts no sign or spaces; trailing characters, 0 and values above 65535 are
    // refused.
    if (res.ec != std::errc() || res.ptr != port_text.data() + port_text.size() || port == 0 || port > 65535)
      throw std::invalid_argument("bad port in address");
    url.port = static_cast<unsigned short>(port);
  } else {
    url.port = url.secure() ? 443 : 80;
  }
  auto fragment = tail.find('#');
  url.target.assign(tail.substr(0, fragment));
  if (url.target.empty() || url.target.front() == '?') url.target.insert(0, "/");
  return url;
}

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  // Accepts dotted IPv4 and IPv6 text; a host name fails to parse.
  boost::asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace vorlaine::net
