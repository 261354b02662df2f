#pragma once
// libcurl's entry points, resolved at run time. Linking libcurl pulls in some
// 25 shared libraries (GnuTLS, Kerberos, LDAP, SSH, RTMP ...) that every run
// of a program would load, even one that never makes a request; loading it
// on the first request keeps start-up cheap. Private to platform/http.

#include <string>

#include <curl/curl.h>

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
};

// Opens `soname` and resolves every entry point. On success the library stays
// loaded for the rest of the process. Fails with "cannot load libcurl: "
// followed by the loader's reason.
[[nodiscard]] vorn::Result<CurlApi, std::string> load_curl_api(const char* soname);

}  // namespace vorn::platform::http::detail
