#pragma once
// Test support: a self-signed certificate made at test time, so TLS tests
// need no files of their own.

#include <string>
#include <vector>

#include <openssl/ssl.h>

namespace vorn::platform::testing {

struct TestCert {
  std::string cert_pem;
  std::string key_pem;
  // The certificate written to a temporary file (removed by the destructor),
  // for clients that take a CA file.
  std::string cert_file;

  TestCert() = default;
  TestCert(const TestCert&) = delete;
  TestCert& operator=(const TestCert&) = delete;
  ~TestCert();
};

// A P-256 certificate for the given DNS names and IP addresses (subject
// alternative names), valid from an hour ago for a day.
void make_self_signed(TestCert& out, const std::vector<std::string>& dns_names,
                      const std::vector<std::string>& ip_addresses);

// A server-side OpenSSL context using the certificate; the caller frees it.
SSL_CTX* make_server_ctx(const TestCert& cert);

}  // namespace vorn::platform::testing
