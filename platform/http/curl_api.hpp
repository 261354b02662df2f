#pragma once
// libcurl's entry points, resolved at run time. Linking libcurl pulls in some
// 25 shared libraries (GnuTLS, Kerberos, LDAP, SSH, RTMP ...) that every run
// of a program would load, even one that never makes a request; loading it
// on the first request keeps start-up cheap. Private to platform/http.

#include <optional>
#include <string>

#include <curl/curl.h>
#include <openssl/ssl.h>

#include "platform/result/result.hpp"

namespace vorn::platform::http::detail {

// The functions platform/http calls, typed from curl's own declarations
// (decltype does not reference the symbols, so nothing links against them).
struct CurlApi {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_reset) easy_reset = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_share_init) share_init = nullptr;
  decltype(&::curl_share_setopt) share_setopt = nullptr;
  decltype(&::curl_share_cleanup) share_cleanup = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_url_strerror) url_strerror = nullptr;
  decltype(&::curl_free) free = nullptr;
  decltype(&::curl_version_info) version_info = nullptr;
};

// The few OpenSSL functions that set the name a handshake sends (SNI) on a
// connection of curl's: curl writes it in lower case, a server may want it
// as the caller gave it.
struct SslApi {
  decltype(&::SSL_CTX_set_info_callback) ctx_set_info_callback = nullptr;
  decltype(&::SSL_ctrl) ctrl = nullptr;
  decltype(&::SSL_get_servername) get_servername = nullptr;
  decltype(&::SSL_get_SSL_CTX) get_ssl_ctx = nullptr;
  decltype(&::SSL_CTX_set_ex_data) ctx_set_ex_data = nullptr;
  decltype(&::SSL_CTX_get_ex_data) ctx_get_ex_data = nullptr;
  int ctx_index = -1;  // where the name waits for the handshake
};

// The OpenSSL that the loaded libcurl uses, when it uses OpenSSL 3 (found
// among the libraries already loaded, never loaded anew); nullopt otherwise.
std::optional<SslApi> load_curl_ssl_api(const CurlApi& curl);

// Opens `soname` and resolves every entry point. On success the library stays
// loaded for the rest of the process. Fails with "cannot load libcurl: "
// followed by the loader's reason.
[[nodiscard]] vorn::Result<CurlApi, std::string> load_curl_api(const char* soname);

}  // namespace vorn::platform::http::detail
