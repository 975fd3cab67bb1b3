// Between the two units of libcurl opened at run time: the variadic libcurl functions are
// defined in C (curl_on_demand_variadic.c), as libcurl's own are, because C++ cannot take the
// arguments that follow an enum parameter; curl_on_demand.cpp, which opens the library, gives
// them its functions, or null when it could not be opened.
#pragma once

#include <curl/curl.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef CURLcode (*PkgpeekEasySetopt)(CURL*, CURLoption, ...);
typedef CURLcode (*PkgpeekEasyGetinfo)(CURL*, CURLINFO, ...);
typedef CURLMcode (*PkgpeekMultiSetopt)(CURLM*, CURLMoption, ...);

PkgpeekEasySetopt pkgpeekOpenedEasySetopt(void);
PkgpeekEasyGetinfo pkgpeekOpenedEasyGetinfo(void);
PkgpeekMultiSetopt pkgpeekOpenedMultiSetopt(void);

#ifdef __cplusplus
}
#endif
