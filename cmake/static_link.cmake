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
  set_target_properties(${target} PROPERTIES PKGPEEK_STATIC_ARCHIVES ON)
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
    set_target_properties(${target} PROPERTIES PKGPEEK_STATIC_ARCHIVES ON)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()

# pkgpeek_link_outside(LIBRARY SHARED ARCHIVES): links LIBRARY's outside dependencies: the
# shared libraries SHARED, or, in a program that the functions above link statically (the
# program being linked has PKGPEEK_STATIC_ARCHIVES), the static archives ARCHIVES, so that
# such a program needs the C library alone. The Python module and the tests take the shared
# ones.
function(pkgpeek_link_outside library shared archives)
  set(inStatic "$<BOOL:$<TARGET_PROPERTY:PKGPEEK_STATIC_ARCHIVES>>")
  target_link_libraries(${library} PRIVATE "$<${inStatic}:${archives}>"
                        "$<$<NOT:${inStatic}>:${shared}>")
endfunction()

# pkgpeek_find_archive(VARIABLE NAME): the static archive libNAME.a, which must exist.
function(pkgpeek_find_archive variable name)
  find_library(${variable} NAMES lib${name}.a)
  if(NOT ${variable})
    message(FATAL_ERROR "lib${name}.a is needed for the statically linked programs")
  endif()
endfunction()
