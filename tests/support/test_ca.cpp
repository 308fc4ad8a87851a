/*
 * Builds a throwaway two-level PKI on each call: a fresh P-256 CA key with a self-signed root,
 * then a server key and certificate signed by that root. Both certificates are valid from an hour
 * before now to seven days after. new_key and new_cert make a key and an unsigned certificate,
 * add_extension attaches v3 extensions that may depend on the issuer, and write_pem saves one
 * object per file. check turns any failed OpenSSL step into std::runtime_error, and every
 * extension is added before X509_sign because the signature covers it.
 */
#include "test_ca.h"

#include "base/random.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace vorlaine::testing {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what + " failed");
}

KeyPtr new_key() {
  KeyPtr key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  check(key != nullptr, "key generation");
  return key;
}

// The issuer is set in the context so issuer-dependent values resolve; the leaf's "keyid:always"
// authority key identifier reads the subject key identifier already on the CA. X509_add_ext keeps
// its own copy, so the local extension is freed.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key` named `common_name`; self-signed when `issuer` is null.
CertPtr new_cert(EVP_PKEY* key, const std::string& common_name, X509* issuer, EVP_PKEY* issuer_key) {
  CertPtr cert(X509_new(), X509_free);
  check(cert != nullptr, "X509_new");
  X509_set_version(cert.get(), 2);
  std::string serial = random_hex(8);
  BIGNUM* bn = nullptr;
  BN_hex2bn(&bn, serial.c_str());
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Valid from 3600 s before now to 604800 s (seven days) after, so a freshly made certificate
  // already passes time checks.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                             -1, 0);
  // A null issuer makes the issuer name equal the subject name, which marks the root as
  // self-signed; signing is left to the caller.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  return cert;
}

void write_pem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "opening a PEM file");
  // A non-null cert is written as a certificate, otherwise `key` as an unencrypted private key;
  // the file is closed before the check so it is not left open when writing fails.
  bool ok = cert ? PEM_write_X509(f, cert) == 1 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  check(ok, "writing PEM");
}

}  // namespace

TestPki make_test_pki(const std::filesystem::path& dir, const std::string& name,
                      const std::vector<std::string>& dns_names, const std::vector<std::string>& ip_addresses) {
  auto folder = dir / name;
  std::filesystem::create_directories(folder);

  KeyPtr ca_key = new_key();
  CertPtr ca = new_cert(ca_key.get(), name + " root", nullptr, nullptr);
  add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "signing the CA");

  KeyPtr leaf_key = new_key();
  CertPtr leaf = new_cert(leaf_key.get(), name + " server", ca.get(), ca_key.get());
  std::string alt_names;
  for (const auto& dns : dns_names) alt_names += (alt_names.empty() ? "DNS:" : ",DNS:") + dns;
  for (const auto& ip : ip_addresses) alt_names += (alt_names.empty() ? "IP:" : ",IP:") + ip;
  add_extension(leaf.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(leaf.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
  add_extension(leaf.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  add_extension(leaf.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  if (!alt_names.empty()) add_extension(leaf.get(), ca.get(), NID_subject_alt_name, alt_names);
  check(X509_sign(leaf.get(), ca_key.get(), EVP_sha256()) > 0, "signing the server certificate");

  TestPki pki{folder / "ca.pem", folder / "server.pem", folder / "server.key"};
  write_pem(pki.ca_cert, ca.get(), nullptr);
  write_pem(pki.leaf_cert, leaf.get(), nullptr);
  write_pem(pki.leaf_key, nullptr, leaf_key.get());
  return pki;
}

}  // namespace vorlaine::testing
