#include "platform/http/curl_api.hpp"

#include <dlfcn.h>

#include "platform/result/result.hpp"

namespace vorn::platform::http::detail {
namespace {

std::string loader_error(const char* fallback) {
  const char* reason = dlerror();
  return std::string("cannot load libcurl: ") + (reason != nullptr ? reason : fallback);
}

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
      resolve(lib, "curl_free", api.free);
  if (!ok) {
    std::string error = loader_error("missing symbol");
    dlclose(lib);
    return std::unexpected(std::move(error));
  }
  return api;
}

}  // namespace vorn::platform::http::detail
