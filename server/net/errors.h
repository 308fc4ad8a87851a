// The two ways a call to a remote API fails. Callers treat them differently
// (a refusal is an answer; a transport failure may be retried later).
#pragma once

#include <stdexcept>
#include <string>

namespace vorlaine::net {

// No usable answer: no connection, a time-out, a TLS failure, a status
// outside 200-299 (redirects included) or a reply that cannot be read.
class TransportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The remote side answered but did not accept the call; what() is its text
// (the vendor's own message where it sends one).
class Refusal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace vorlaine::net
