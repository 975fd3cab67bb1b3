// libcurl opened at run time, for programs that should not pay for it at every start.
//
// pkgpeek_remote_on_demand is pkgpeek::remote linked this way: its objects, and in place of
// libcurl the units curl_on_demand.cpp and curl_on_demand_variadic.c, which define the libcurl
// functions pkgpeek::remote calls, each forwarding to libcurl.so.4 opened with dlopen. A
// program linked with it starts without libcurl and the libraries it needs. The first call of
// loadCurl() or of one of those functions opens them; callers ask loadCurl() before the first
// transfer, for the reason when that fails. Without the library the functions fail as libcurl
// does when it cannot start: no handle from the init functions, CURLE_FAILED_INIT or
// CURLM_INTERNAL_ERROR from the others.
#pragma once

#include "pkgpeek/result.h"

namespace pkgpeek {
inline namespace v0 {
namespace remote {

// Opens libcurl.so.4 and finds its functions, once in the process (the first call does it,
// others wait for it and get its outcome). The failure's text is
// "cannot load libcurl.so.4: <the dynamic loader's reason>".
Result<void> loadCurl();

}  // namespace remote
}  // namespace v0
}  // namespace pkgpeek
