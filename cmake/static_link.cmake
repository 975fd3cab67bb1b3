# pkgpeek_link_static(TARGET): links a program fully statically when PKGPEEK_STATIC is on. The
# programs are started thousands of times in a row, and a static binary starts in about half
# the time. The link is static-pie where the toolchain can make one (g++ 12 and clang++ 14 on
# Debian 12 can), so the program is still loaded at a random address; otherwise plain static.
include(CheckCXXSourceCompiles)

if(PKGPEEK_STATIC AND NOT DEFINED PKGPEEK_STATIC_PIE)
  set(CMAKE_REQUIRED_FLAGS "-fPIE")
  set(CMAKE_REQUIRED_LINK_OPTIONS "-static-pie")
  check_cxx_source_compiles("int main() { return 0; }" PKGPEEK_STATIC_PIE)
  unset(CMAKE_REQUIRED_FLAGS)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
endif()

function(pkgpeek_link_static target)
  if(NOT PKGPEEK_STATIC)
    return()
  endif()
  if(PKGPEEK_STATIC_PIE)
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    target_link_options(${target} PRIVATE -static-pie)
  else()
    target_link_options(${target} PRIVATE -static)
  endif()
endfunction()

# pkgpeek_link_runtime_static(TARGET): when PKGPEEK_STATIC is on, links the C++ runtime and
# libgcc statically and leaves the C library (and its dynamic loader) shared, for a program
# that opens libraries at run time. Each shared library that a program links costs its start
# some system calls and page faults; the C library alone costs little.
function(pkgpeek_link_runtime_static target)
  if(PKGPEEK_STATIC)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()
