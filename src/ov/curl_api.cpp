/*
 * Builds a table of libcurl function pointers at run time, on the first call to curlApi(), and
 * hands out that same table afterwards. A failed load is kept as text in `error` and not retried,
 * so callers check it before using a pointer.
 */
#include "ov/curl_api.hpp"

#include <dlfcn.h>

namespace kestrova::ov {
namespace {

CurlApi load() {
  CurlApi api;
  // RTLD_NOW makes an unresolvable function reference fail here, not in the middle of an exchange.
  void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = ::dlerror();
    api.error = std::string("loading libcurl: ") + (why ? why : "unknown error");
    return api;
  }
  bool missing = false;
  // The cast takes its type from the field, so nothing checks that name and field match. Only the
  // first missing symbol is reported.
  auto bind = [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
    if (!fn && !missing) {
      missing = true;
      api.error = std::string("loading libcurl: no symbol ") + name;
    }
  };
  bind(api.global_init, "curl_global_init");
  bind(api.easy_init, "curl_easy_init");
  bind(api.easy_cleanup, "curl_easy_cleanup");
  bind(api.easy_reset, "curl_easy_reset");
  bind(api.easy_setopt, "curl_easy_setopt");
  bind(api.easy_getinfo, "curl_easy_getinfo");
  bind(api.easy_strerror, "curl_easy_strerror");
  bind(api.multi_init, "curl_multi_init");
  bind(api.multi_cleanup, "curl_multi_cleanup");
  bind(api.multi_setopt, "curl_multi_setopt");
  bind(api.multi_add_handle, "curl_multi_add_handle");
  bind(api.multi_remove_handle, "curl_multi_remove_handle");
  bind(api.multi_perform, "curl_multi_perform");
  bind(api.multi_socket_action, "curl_multi_socket_action");
  bind(api.multi_poll, "curl_multi_poll");
  bind(api.multi_wakeup, "curl_multi_wakeup");
  bind(api.multi_info_read, "curl_multi_info_read");
  bind(api.multi_strerror, "curl_multi_strerror");
  bind(api.slist_append, "curl_slist_append");
  bind(api.slist_free_all, "curl_slist_free_all");
  // The library stays loaded for the life of the process.
  if (missing) return api;
  // Reached only with every pointer bound; global_init itself could otherwise be null.
  api.global_init(CURL_GLOBAL_DEFAULT);
  return api;
}

}  // namespace

const CurlApi& curlApi() {
  // Concurrent first callers wait until load() returns, so none sees a half-filled table.
  static const CurlApi api = load();
  return api;
}

}  // namespace kestrova::ov
