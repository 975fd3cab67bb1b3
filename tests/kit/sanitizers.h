// PKGPEEK_UNDER_ASAN is defined when the code is built with the address sanitizer, whose
// shadow memory cannot live under a limit on address space: tests that set one skip then.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define PKGPEEK_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PKGPEEK_UNDER_ASAN 1
#endif
#endif
