/*
 * Builds a throwaway key and certificate in memory with OpenSSL, then turns them into the forms
 * tests need. make_self_signed fills a TestCert with PEM text and writes the certificate, not the
 * key, to a temporary file; make_server_ctx parses the same PEM text back into a server context,
 * so the TestCert must be filled first. A failure that is checked aborts the process, so callers
 * have no error to handle.
 */
#include "platform/testing/tls.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace vorn::platform::testing {
namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "test certificate: %s failed\n", what);
  std::abort();
}

// The pointer leads into the BIO's own memory, so the text is copied out before the caller frees
// the BIO.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace

TestCert::~TestCert() {
  if (!cert_file.empty()) ::unlink(cert_file.c_str());
}

void make_self_signed(TestCert& out, const std::vector<std::string>& dns_names,
                      const std::vector<std::string>& ip_addresses) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) die("EVP_EC_gen");
  X509* x = X509_new();
  if (x == nullptr) die("X509_new");
  // Versions count from zero: 2 means X.509 v3, the one that allows extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("vorn test"), -1, -1, 0);
  X509_set_issuer_name(x, name);

  std::string san;
  for (const auto& d : dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : ip_addresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  auto add_ext = [&](int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
    if (ext == nullptr) die("X509V3_EXT_conf_nid");
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  };
  if (!san.empty()) add_ext(NID_subject_alt_name, san);
  add_ext(NID_basic_constraints, "critical,CA:TRUE");
  // Signing comes last because the signature covers the fields and extensions set above.
  if (X509_sign(x, key, EVP_sha256()) == 0) die("X509_sign");

  BIO* cb = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cb, x);
  out.cert_pem = bio_text(cb);
  BIO_free(cb);
  BIO* kb = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(kb, key, nullptr, nullptr, 0, nullptr, nullptr);
  out.key_pem = bio_text(kb);
  BIO_free(kb);
  X509_free(x);
  EVP_PKEY_free(key);

  char path[] = "/tmp/vorn-test-cert-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) die("mkstemp");
  ::close(fd);
  // The temporary stream closes at the end of this statement, so the file is complete before its
  // path is stored.
  std::ofstream(path, std::ios::binary) << out.cert_pem;
  out.cert_file = path;
}

SSL_CTX* make_server_ctx(const TestCert& cert) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) die("SSL_CTX_new");
  BIO* cb = BIO_new_mem_buf(cert.cert_pem.data(), static_cast<int>(cert.cert_pem.size()));
  X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(cert.key_pem.data(), static_cast<int>(cert.key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  if (x == nullptr || key == nullptr) die("reading the test certificate");
  // The context takes its own references, so both objects can be freed below.
  if (SSL_CTX_use_certificate(ctx, x) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1) die("SSL_CTX_use_*");
  X509_free(x);
  EVP_PKEY_free(key);
  return ctx;
}

}  // namespace vorn::platform::testing
