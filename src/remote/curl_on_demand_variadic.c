/* The variadic libcurl functions of libcurl opened at run time (remote/curl_on_demand.h),
   forwarded to the opened library with their one argument after the option. */
/* curl.h makes these functions type-checking macros in C, for callers; here they are defined. */
#define CURL_DISABLE_TYPECHECK

#include <stdarg.h>

#include "remote/curl_on_demand_variadic.h"

/* The call of setopt with the argument that follows the option, taken from arguments as the
   type that the option's number range tells (CURLOPTTYPE_* in curl.h; the multi options use the
   same ranges). */
#define FORWARD_OPTION(setopt, handle, option, arguments)                                       \
  ((option) < CURLOPTTYPE_OBJECTPOINT     ? (setopt)(handle, option, va_arg(arguments, long))   \
   : (option) < CURLOPTTYPE_FUNCTIONPOINT ? (setopt)(handle, option, va_arg(arguments, void*))  \
   : (option) < CURLOPTTYPE_OFF_T ? (setopt)(handle, option, va_arg(arguments, void (*)(void))) \
   : (option) < CURLOPTTYPE_BLOB  ? (setopt)(handle, option, va_arg(arguments, curl_off_t))     \
                                  : (setopt)(handle, option, va_arg(arguments, struct curl_blob*)))

CURLcode curl_easy_setopt(CURL* easy, CURLoption option, ...) {
  const PkgpeekEasySetopt setopt = pkgpeekOpenedEasySetopt();
  CURLcode code = CURLE_FAILED_INIT;
  va_list arguments;
  va_start(arguments, option);
  if (setopt != NULL) code = FORWARD_OPTION(setopt, easy, option, arguments);
  va_end(arguments);
  return code;
}

CURLMcode curl_multi_setopt(CURLM* multi, CURLMoption option, ...) {
  const PkgpeekMultiSetopt setopt = pkgpeekOpenedMultiSetopt();
  CURLMcode code = CURLM_INTERNAL_ERROR;
  va_list arguments;
  va_start(arguments, option);
  if (setopt != NULL) code = FORWARD_OPTION(setopt, multi, option, arguments);
  va_end(arguments);
  return code;
}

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
