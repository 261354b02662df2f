/*
 * Opens libcurl at run time and fills a table of function pointers from it, then does the same for
 * the OpenSSL that libcurl brought in. The curl table has to be loaded first, because the OpenSSL
 * step calls curl's version function through it. Either table is handed out complete or not at
 * all.
 */
#include "platform/http/curl_api.hpp"

#include <dlfcn.h>

#include <string_view>

#include "platform/result/result.hpp"

namespace vorn::platform::http::detail {
namespace {

// dlerror gives the latest failure and clears it, so this has to run before any other loader call.
// The fallback stands in when the loader has no reason to give.
std::string loader_error(const char* fallback) {
  const char* reason = dlerror();
  return std::string("cannot load libcurl: ") + (reason != nullptr ? reason : fallback);
}

// Fn is deduced from the slot, so the symbol takes the type its field declares. On failure the
// slot keeps its old value.
template <class Fn>
bool resolve(void* lib, const char* name, Fn& slot) {
  dlerror();  // clear a stale error so a failure below reports its own
  void* sym = dlsym(lib, name);
  if (sym == nullptr) return false;
  slot = reinterpret_cast<Fn>(sym);
  return true;
}

}  // namespace

vorn::Result<CurlApi, std::string> load_curl_api(const char* soname) {
  // RTLD_LOCAL: curl's dependencies stay out of the global symbol scope.
  void* lib = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return std::unexpected(loader_error("dlopen failed"));

  CurlApi api;
  // The chain stops at the first missing symbol, which leaves that symbol's error for loader_error
  // to pick up.
  const bool ok =
      resolve(lib, "curl_global_init", api.global_init) && resolve(lib, "curl_easy_init", api.easy_init) &&
      resolve(lib, "curl_easy_reset", api.easy_reset) && resolve(lib, "curl_easy_cleanup", api.easy_cleanup) &&
      resolve(lib, "curl_easy_setopt", api.easy_setopt) && resolve(lib, "curl_easy_getinfo", api.easy_getinfo) &&
      resolve(lib, "curl_easy_perform", api.easy_perform) && resolve(lib, "curl_easy_strerror", api.easy_strerror) &&
      resolve(lib, "curl_share_init", api.share_init) && resolve(lib, "curl_share_setopt", api.share_setopt) &&
      resolve(lib, "curl_share_cleanup", api.share_cleanup) && resolve(lib, "curl_slist_append", api.slist_append) &&
      resolve(lib, "curl_slist_free_all", api.slist_free_all) && resolve(lib, "curl_url", api.url) &&
      resolve(lib, "curl_url_set", api.url_set) && resolve(lib, "curl_url_get", api.url_get) &&
      resolve(lib, "curl_url_cleanup", api.url_cleanup) && resolve(lib, "curl_url_strerror", api.url_strerror) &&
      resolve(lib, "curl_free", api.free) && resolve(lib, "curl_version_info", api.version_info);
  if (!ok) {
    // The message is built before dlclose, which could replace the loader's error.
    std::string error = loader_error("missing symbol");
    dlclose(lib);
    return std::unexpected(std::move(error));
  }
  return api;
}

std::optional<SslApi> load_curl_ssl_api(const CurlApi& curl) {
  const curl_version_info_data* info = curl.version_info(CURLVERSION_NOW);
  // The version text must begin with OpenSSL/3; a mention further along does not count.
  if (info == nullptr || info->ssl_version == nullptr || std::string_view(info->ssl_version).find("OpenSSL/3") != 0) {
    return std::nullopt;
  }
  // Loaded by libcurl already; the handles keep them for the process.
  void* ssl = dlopen("libssl.so.3", RTLD_NOW | RTLD_NOLOAD | RTLD_LOCAL);
  void* crypto = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_NOLOAD | RTLD_LOCAL);
  // Needed once, to obtain the index below, so it is not part of SslApi.
  decltype(&::CRYPTO_get_ex_new_index) new_index = nullptr;
  SslApi api;
  const bool ok =
      ssl != nullptr && crypto != nullptr && resolve(ssl, "SSL_CTX_set_info_callback", api.ctx_set_info_callback) &&
      resolve(ssl, "SSL_ctrl", api.ctrl) && resolve(ssl, "SSL_get_servername", api.get_servername) &&
      resolve(ssl, "SSL_get_SSL_CTX", api.get_ssl_ctx) && resolve(ssl, "SSL_CTX_set_ex_data", api.ctx_set_ex_data) &&
      resolve(ssl, "SSL_CTX_get_ex_data", api.ctx_get_ex_data) && resolve(crypto, "CRYPTO_get_ex_new_index", new_index);
  if (!ok) return std::nullopt;
  // Reserves an index for data attached to any SSL_CTX in the process. With null callbacks OpenSSL
  // neither copies nor frees what is stored there, so its owner must. A negative result means no
  // index was given.
  api.ctx_index = new_index(CRYPTO_EX_INDEX_SSL_CTX, 0, nullptr, nullptr, nullptr, nullptr);
  if (api.ctx_index < 0) return std::nullopt;
  return api;
}

}  // namespace vorn::platform::http::detail
