#include "storage/curl_api.h"

#include <dlfcn.h>

#include <mutex>

namespace pellam {

namespace {

// The library the build was linked and tested against: its soname, not the development
// link, which a machine without the -dev package lacks.
constexpr const char* kLibrary = "libcurl.so.4";

struct Loaded {
  CurlApi api{};
  bool ok = false;
  std::string why;
};

template <typename F>
bool bind(void* library, const char* name, F& slot, std::string& why) {
  void* symbol = dlsym(library, name);
  if (!symbol) {
    why = std::string(kLibrary) + " has no " + name;
    return false;
  }
  slot = reinterpret_cast<F>(symbol);
  return true;
}

Loaded load() {
  Loaded loaded;
  void* library = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* error = dlerror();
    loaded.why = error ? error : std::string("cannot load ") + kLibrary;
    return loaded;
  }
  CurlApi& a = loaded.api;
  std::string& why = loaded.why;
  loaded.ok = bind(library, "curl_global_init", a.global_init, why) && bind(library, "curl_easy_init", a.easy_init, why) &&
              bind(library, "curl_easy_cleanup", a.easy_cleanup, why) &&
              bind(library, "curl_easy_reset", a.easy_reset, why) &&
              bind(library, "curl_easy_setopt", a.easy_setopt, why) &&
              bind(library, "curl_easy_getinfo", a.easy_getinfo, why) &&
              bind(library, "curl_easy_perform", a.easy_perform, why) &&
              bind(library, "curl_easy_strerror", a.easy_strerror, why) &&
              bind(library, "curl_slist_append", a.slist_append, why) &&
              bind(library, "curl_slist_free_all", a.slist_free_all, why);
  // Kept loaded for the rest of the run: handles and callbacks may outlive any one user.
  if (loaded.ok && a.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    loaded.ok = false;
    loaded.why = "curl_global_init failed";
  }
  return loaded;
}

}  // namespace

const CurlApi* curl_api(std::string* why) {
  static const Loaded loaded = load();
  if (!loaded.ok && why) *why = loaded.why;
  return loaded.ok ? &loaded.api : nullptr;
}

}  // namespace pellam
