/* The variadic libcurl functions of libcurl opened at run time (curl_on_demand.cpp),
   forwarded to the opened library with their one argument after the option. */
/* curl.h makes these functions type-checking macros in C, for callers; here they are defined. */
#define CURL_DISABLE_TYPECHECK

#include <stdarg.h>

#include "remote/curl_on_demand_variadic.h"

/* Defines a setopt that passes the argument after the option on to the opened library's
   setopt, taken from the arguments as the type that the option's number range tells
   (CURLOPTTYPE_* in curl.h; the multi options use the same ranges), or gives failed without
   the library. */
#define DEFINE_SETOPT(name, Code, Handle, Option, opened, failed)          \
  Code name(Handle* handle, Option option, ...) {                          \
    const __typeof__(opened()) setopt = opened();                          \
    Code code = failed;                                                    \
    va_list arguments;                                                     \
    va_start(arguments, option);                                           \
    if (setopt == NULL) {                                                  \
    } else if (option < CURLOPTTYPE_OBJECTPOINT) {                         \
      code = setopt(handle, option, va_arg(arguments, long));              \
    } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {                       \
      code = setopt(handle, option, va_arg(arguments, void*));             \
    } else if (option < CURLOPTTYPE_OFF_T) {                               \
      code = setopt(handle, option, va_arg(arguments, void (*)(void)));    \
    } else if (option < CURLOPTTYPE_BLOB) {                                \
      code = setopt(handle, option, va_arg(arguments, curl_off_t));        \
    } else {                                                               \
      code = setopt(handle, option, va_arg(arguments, struct curl_blob*)); \
    }                                                                      \
    va_end(arguments);                                                     \
    return code;                                                           \
  }

DEFINE_SETOPT(curl_easy_setopt, CURLcode, CURL, CURLoption, pkgpeekOpenedEasySetopt,
              CURLE_FAILED_INIT)
DEFINE_SETOPT(curl_multi_setopt, CURLMcode, CURLM, CURLMoption, pkgpeekOpenedMultiSetopt,
              CURLM_INTERNAL_ERROR)

/* Every CURLINFO takes a pointer to where its value goes. */
CURLcode curl_easy_getinfo(CURL* easy, CURLINFO info, ...) {
  const PkgpeekEasyGetinfo getinfo = pkgpeekOpenedEasyGetinfo();
  CURLcode code = CURLE_FAILED_INIT;
  va_list arguments;
  va_start(arguments, info);
  if (getinfo != NULL) code = getinfo(easy, info, va_arg(arguments, void*));
  va_end(arguments);
  return code;
}
