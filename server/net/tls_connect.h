// Opening a verified TLS connection with a time limit on each step, for the
// HTTPS client and for WebSocket connections over TLS. The stream works in
// asynchronous mode on a private io_context that the calling thread runs
// until the one pending operation completes, so every wait can carry its
// own deadline.
//
// Thread-safety: a stream and its io_context belong to one thread at a time.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <chrono>
#include <string>

namespace vorlaine::net {

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// Runs `ioc` until its pending operations have completed.
void run_pending(boost::asio::io_context& ioc);

// Resolves `host`, connects and completes the TLS handshake (SNI, certificate
// and peer-name checks), each step within `limit`. `stream` must have been
// made on `ioc`. Throws TransportError; the stream is then unusable.
void connect_tls(boost::asio::io_context& ioc, TlsStream& stream, const std::string& host, unsigned short port,
                 std::chrono::milliseconds limit);

}  // namespace vorlaine::net
