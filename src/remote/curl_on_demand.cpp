// libcurl opened at run time, for programs that should not pay for it at every start.
//
// pkgpeek_remote_on_demand is pkgpeek::remote linked this way: its objects, and in place of
// libcurl this unit and curl_on_demand_variadic.c, which define the libcurl functions
// pkgpeek::remote calls, each forwarding to libcurl.so.4 opened with dlopen. A program linked
// with it starts without libcurl and the libraries it needs. The first call of available() or
// of one of those functions opens them (once, by one thread while others wait); callers ask
// available() before the first transfer, for the reason when that fails. Without the library
// the functions fail as libcurl does when it cannot start: no handle from the init functions,
// CURLE_FAILED_INIT or CURLM_INTERNAL_ERROR from the others.
#include <curl/curl.h>
#include <dlfcn.h>

#include <string>
#include <tuple>

#include "pkgpeek/remote.h"
#include "remote/curl_on_demand_variadic.h"

namespace pkgpeek {
inline namespace v0 {
namespace remote {
namespace {

// The library's name with its ABI's major version, as the package of the distribution
// installs it (Debian libcurl4, RPM distributions' libcurl).
constexpr const char* kCurlLibrary = "libcurl.so.4";

// A libcurl function: its name, and where the library has it once it is open.
template <class Function>
struct CurlFunction {
  const char* name;
  Function call = nullptr;
};

struct CurlFunctions {
  CurlFunction<decltype(&::curl_global_init)> globalInit{"curl_global_init"};
  CurlFunction<decltype(&::curl_easy_init)> easyInit{"curl_easy_init"};
  CurlFunction<decltype(&::curl_easy_cleanup)> easyCleanup{"curl_easy_cleanup"};
  CurlFunction<decltype(&::curl_easy_setopt)> easySetopt{"curl_easy_setopt"};
  CurlFunction<decltype(&::curl_easy_getinfo)> easyGetinfo{"curl_easy_getinfo"};
  CurlFunction<decltype(&::curl_easy_strerror)> easyStrerror{"curl_easy_strerror"};
  CurlFunction<decltype(&::curl_easy_pause)> easyPause{"curl_easy_pause"};
  CurlFunction<decltype(&::curl_multi_init)> multiInit{"curl_multi_init"};
  CurlFunction<decltype(&::curl_multi_cleanup)> multiCleanup{"curl_multi_cleanup"};
  CurlFunction<decltype(&::curl_multi_setopt)> multiSetopt{"curl_multi_setopt"};
  CurlFunction<decltype(&::curl_multi_add_handle)> multiAddHandle{"curl_multi_add_handle"};
  CurlFunction<decltype(&::curl_multi_remove_handle)> multiRemoveHandle{"curl_multi_remove_handle"};
  CurlFunction<decltype(&::curl_multi_perform)> multiPerform{"curl_multi_perform"};
  CurlFunction<decltype(&::curl_multi_poll)> multiPoll{"curl_multi_poll"};
  CurlFunction<decltype(&::curl_multi_wakeup)> multiWakeup{"curl_multi_wakeup"};
  CurlFunction<decltype(&::curl_multi_info_read)> multiInfoRead{"curl_multi_info_read"};
  CurlFunction<decltype(&::curl_slist_append)> slistAppend{"curl_slist_append"};
  CurlFunction<decltype(&::curl_slist_free_all)> slistFreeAll{"curl_slist_free_all"};

  auto all() {
    return std::tie(globalInit, easyInit, easyCleanup, easySetopt, easyGetinfo, easyStrerror,
                    easyPause, multiInit, multiCleanup, multiSetopt, multiAddHandle,
                    multiRemoveHandle, multiPerform, multiPoll, multiWakeup, multiInfoRead,
                    slistAppend, slistFreeAll);
  }
};

struct LoadedCurl {
  CurlFunctions functions;  // no function found when the load failed
  std::string failure;      // empty when it succeeded
};

template <class Function>
bool find(void* library, CurlFunction<Function>& function) {
  void* symbol = dlsym(library, function.name);
  if (symbol == nullptr) return false;
  function.call = reinterpret_cast<Function>(symbol);
  return true;
}

// The oldest libcurl that the remote reader may use: the first that takes the protocols
// allowed, including on redirects, by name. An older one would ignore that setting.
constexpr unsigned kOldestCurl = 0x075500;  // 7.85.0

// Why the open library cannot serve, or empty when it can.
std::string unsuitable(void* library) {
  const auto versionInfo =
      reinterpret_cast<decltype(&::curl_version_info)>(dlsym(library, "curl_version_info"));
  if (versionInfo == nullptr) return {};  // dlerror() tells
  const curl_version_info_data* version = versionInfo(CURLVERSION_NOW);
  if (version != nullptr && version->version_num >= kOldestCurl) return {};
  return std::string("version ") + (version != nullptr ? version->version : "unknown") +
         " is older than 7.85.0";
}

LoadedCurl openCurl() {
  LoadedCurl loaded;
  dlerror();
  // The library stays open for the rest of the process, as a linked one would.
  void* library = dlopen(kCurlLibrary, RTLD_NOW | RTLD_LOCAL);
  if (library != nullptr) {
    if (std::string why = unsuitable(library); !why.empty()) {
      loaded.failure = std::string("cannot load ") + kCurlLibrary + ": " + why;
      dlclose(library);
      return loaded;
    }
  }
  CurlFunctions found;
  const bool complete =
      library != nullptr &&
      std::apply([&](auto&... each) { return (find(library, each) && ...); }, found.all());
  if (complete) {
    loaded.functions = found;
    return loaded;
  }
  const char* reason = dlerror();
  loaded.failure = std::string("cannot load ") + kCurlLibrary + ": " +
                   (reason != nullptr ? reason : "unknown failure");
  if (library != nullptr) dlclose(library);
  return loaded;
}

// Opened on the first call, by one thread while others wait.
const LoadedCurl& loadedCurl() {
  static const LoadedCurl loaded = openCurl();
  return loaded;
}

// The libcurl function in `member`, called with arguments, or `failed` without the library.
template <auto member, class Failed, class... Arguments>
Failed forward(Failed failed, Arguments... arguments) {
  const auto function = (loadedCurl().functions.*member).call;
  return function != nullptr ? function(arguments...) : failed;
}

}  // namespace

Result<void> available() {
  const LoadedCurl& loaded = loadedCurl();
  if (!loaded.failure.empty()) return Failure{loaded.failure};
  return {};
}

}  // namespace remote
}  // namespace v0
}  // namespace pkgpeek

namespace {
using pkgpeek::remote::CurlFunctions;
using pkgpeek::remote::forward;
using pkgpeek::remote::loadedCurl;
}  // namespace

extern "C" {

PkgpeekEasySetopt pkgpeekOpenedEasySetopt() {
  return loadedCurl().functions.easySetopt.call;
}

PkgpeekEasyGetinfo pkgpeekOpenedEasyGetinfo() {
  return loadedCurl().functions.easyGetinfo.call;
}

PkgpeekMultiSetopt pkgpeekOpenedMultiSetopt() {
  return loadedCurl().functions.multiSetopt.call;
}

CURLcode curl_global_init(long flags) {
  return forward<&CurlFunctions::globalInit>(CURLE_FAILED_INIT, flags);
}

CURL* curl_easy_init() {
  return forward<&CurlFunctions::easyInit>(static_cast<CURL*>(nullptr));
}

void curl_easy_cleanup(CURL* easy) {
  const auto function = loadedCurl().functions.easyCleanup.call;
  if (function != nullptr) function(easy);
}

const char* curl_easy_strerror(CURLcode code) {
  return forward<&CurlFunctions::easyStrerror>("libcurl is not loaded", code);
}

CURLcode curl_easy_pause(CURL* easy, int bitmask) {
  return forward<&CurlFunctions::easyPause>(CURLE_FAILED_INIT, easy, bitmask);
}

CURLM* curl_multi_init() {
  return forward<&CurlFunctions::multiInit>(static_cast<CURLM*>(nullptr));
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  return forward<&CurlFunctions::multiCleanup>(CURLM_INTERNAL_ERROR, multi);
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* easy) {
  return forward<&CurlFunctions::multiAddHandle>(CURLM_INTERNAL_ERROR, multi, easy);
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* easy) {
  return forward<&CurlFunctions::multiRemoveHandle>(CURLM_INTERNAL_ERROR, multi, easy);
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  return forward<&CurlFunctions::multiPerform>(CURLM_INTERNAL_ERROR, multi, running);
}

CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd extra[], unsigned extraCount, int timeoutMs,
                          int* ready) {
  return forward<&CurlFunctions::multiPoll>(CURLM_INTERNAL_ERROR, multi, extra, extraCount,
                                            timeoutMs, ready);
}

CURLMcode curl_multi_wakeup(CURLM* multi) {
  return forward<&CurlFunctions::multiWakeup>(CURLM_INTERNAL_ERROR, multi);
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* queued) {
  return forward<&CurlFunctions::multiInfoRead>(static_cast<CURLMsg*>(nullptr), multi, queued);
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  return forward<&CurlFunctions::slistAppend>(static_cast<curl_slist*>(nullptr), list, text);
}

void curl_slist_free_all(curl_slist* list) {
  const auto function = loadedCurl().functions.slistFreeAll.call;
  if (function != nullptr) function(list);
}

}  // extern "C"
