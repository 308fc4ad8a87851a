/*
 * Builds the shared OpenSSL client context and applies per-connection peer checks. The context
 * trusts the system store (on Windows also the ROOT certificate store), then an optional PEM file.
 * It requires peer verification and TLS 1.2 or newer. expect_peer_name binds each handshake to the
 * expected host, and verify_failure turns a failed check into text.
 */
#include "net/tls_context.h"

#include "net/errors.h"
#include "net/url.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#ifdef _WIN32
#include <windows.h>
#include <wincrypt.h>
#endif

namespace vorlaine::net {

namespace ssl = boost::asio::ssl;

namespace {

#ifdef _WIN32
// OpenSSL does not read the Windows certificate store by itself: the
// certificates of the ROOT store are copied into the context's trust store.
void load_windows_root_store(ssl::context& ctx) {
  // Without the store, the context keeps whatever the default verify paths provided.
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (!store) return;
  X509_STORE* trust = SSL_CTX_get_cert_store(ctx.native_handle());
  PCCERT_CONTEXT cert = nullptr;
  // Passing the previous certificate lets the enumeration free it; the loop ends with nullptr once
  // every certificate has been visited.
  while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
    const unsigned char* der = cert->pbCertEncoded;
    // d2i_X509 advances der; a certificate that fails to parse is skipped.
    X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    if (x509) {
      X509_STORE_add_cert(trust, x509);  // a duplicate is refused harmlessly
      X509_free(x509);
    }
  }
  // Failed parses and duplicates leave entries on OpenSSL's error queue; clearing them keeps later
  // error reports about the handshake alone.
  ERR_clear_error();
  CertCloseStore(store, 0);
}
#endif

}  // namespace

std::shared_ptr<ssl::context> make_tls_client_context(const std::string& extra_ca_file) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  // SSLv2, SSLv3, TLS 1.0 and TLS 1.1 are disabled, leaving TLS 1.2 and later.
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  boost::system::error_code ec;
  ctx->set_default_verify_paths(ec);  // a machine without a system store still works with the extra file
#ifdef _WIN32
  load_windows_root_store(*ctx);
#endif
  if (!extra_ca_file.empty()) {
    // A failure here throws, while errors from the system paths above are ignored.
    ctx->load_verify_file(extra_ca_file, ec);
    if (ec) throw TransportError("cannot load the CA file " + extra_ca_file + ": " + ec.message());
  }
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

void expect_peer_name(SSL* ssl, const std::string& host) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // A wildcard must be the whole leftmost label: "*.h" matches, "w*.h" does not.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // IP literals get an address check and no SNI; names get both SNI and a DNS-name check.
  if (is_ip_literal(host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) throw TransportError("bad IP address " + host);
  } else {
    if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) throw TransportError("cannot set SNI for " + host);
    if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1)
      throw TransportError("bad host name " + host);
  }
}

std::string verify_failure(SSL* ssl) {
  long result = SSL_get_verify_result(ssl);
  if (result == X509_V_OK) return "";
  // OpenSSL's fixed description of the verification error code.
  return X509_verify_cert_error_string(result);
}

}  // namespace vorlaine::net
