// Splitting an absolute http(s)/ws(s) address into the pieces a connection
// needs. No state; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace vorlaine::net {

struct Url {
  std::string scheme;  // lower case: "https", "http", "wss" or "ws"
  std::string host;    // without brackets for IPv6 literals
  unsigned short port = 0;  // the scheme's default when the address names none
  std::string target;  // path and query, "/" at least; never the fragment
  bool secure() const { return scheme == "https" || scheme == "wss"; }
  // The Host header value: the host, and ":port" when it is not the default.
  std::string host_header() const;
};

// Throws std::invalid_argument for anything else than scheme://host[:port][/...].
Url parse_url(std::string_view text);

// True for a dotted IPv4 or an IPv6 literal (no SNI is sent for those).
bool is_ip_literal(const std::string& host);

}  // namespace vorlaine::net
