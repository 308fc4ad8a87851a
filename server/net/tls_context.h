// TLS client settings shared by every outgoing connection to the camera
// cloud: certificates are always verified, against the system store plus the
// PEM certificates of an optional extra CA file; the peer's name is checked
// and SNI is sent.
//
// Thread-safety: the context is built once and then only read, so one
// context may serve connections on many threads at once.
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string>

namespace vorlaine::net {

// Throws TransportError when `extra_ca_file` (when not empty) cannot be loaded.
std::shared_ptr<boost::asio::ssl::context> make_tls_client_context(const std::string& extra_ca_file);

// Before the handshake of one connection: sends SNI (host names only) and
// makes the handshake fail unless the certificate names `host` (a DNS name
// or an IP address).
void expect_peer_name(SSL* ssl, const std::string& host);

// The reason of a failed certificate check on `ssl`, "" when it passed.
std::string verify_failure(SSL* ssl);

}  // namespace vorlaine::net
