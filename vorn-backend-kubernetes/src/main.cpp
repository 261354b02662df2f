// vorn-backend-kubernetes: one connector request on standard input, one
// reply line on standard output.
#include <openssl/provider.h>

#include "tarvel/vorn-connector-kit/protocol.hpp"
#include "vorn-backend-kubernetes/src/wire.hpp"

int main() {
  // The TLS stack's default provider, for the deploy's API connections;
  // one already loaded is fine.
  OSSL_PROVIDER* provider = OSSL_PROVIDER_try_load(nullptr, "default", 1);
  const int status = vorn::sandbox_connector::run(vorn::backend_kubernetes::connector());
  if (provider != nullptr) OSSL_PROVIDER_unload(provider);
  return status;
}
