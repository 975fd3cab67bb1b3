# One version and one date for everything the build hands out: the programs' --version, the
# manual pages and the package change logs.
#
# The date is SOURCE_DATE_EPOCH when the environment sets it (reproducible builds), else the
# date of the last commit when the source is a git checkout, else the date of this file: never
# the time of the build, so that two builds of the same source agree. It is settled at
# configure time; configure again after a commit to move it.
#
# Results:
#   PKGPEEK_VERSION           the project's version, for example 0.1.0
#   PKGPEEK_DATE              YYYY-MM-DD in UTC (manual pages)
#   PKGPEEK_DATE_RFC2822      for example "Tue, 15 Dec 2026 07:23:22 +0000" (Debian change log)
#   PKGPEEK_DATE_RPM          for example "Tue Dec 15 2026" (RPM change log)
#   PKGPEEK_SOURCE_DATE_EPOCH the date in seconds since 1970, handed on to CPack
#   PKGPEEK_GENERATED_DIR     where configure writes generated files; its include/ holds
#                             pkgpeek/version.h (PKGPEEK_VERSION, PKGPEEK_VERSION_MAJOR, ...),
#                             a public header installed with the others

set(PKGPEEK_VERSION ${PROJECT_VERSION})

if(DEFINED ENV{SOURCE_DATE_EPOCH} AND "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
  set(PKGPEEK_SOURCE_DATE_EPOCH $ENV{SOURCE_DATE_EPOCH})
else()
  set(PKGPEEK_SOURCE_DATE_EPOCH "")
  find_package(Git QUIET)
  if(GIT_FOUND AND EXISTS ${PROJECT_SOURCE_DIR}/.git)
    execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
                    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    OUTPUT_VARIABLE PKGPEEK_SOURCE_DATE_EPOCH
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    # Configure again when a commit moves HEAD, so that the date follows it.
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --absolute-git-dir
                    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    OUTPUT_VARIABLE gitDir OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(gitDir AND EXISTS ${gitDir}/logs/HEAD)
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${gitDir}/logs/HEAD)
    endif()
  endif()
  if(NOT PKGPEEK_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
    file(TIMESTAMP ${CMAKE_CURRENT_LIST_FILE} PKGPEEK_SOURCE_DATE_EPOCH "%s" UTC)
  endif()
endif()

# string(TIMESTAMP) formats the time that SOURCE_DATE_EPOCH names, so the date is formatted by
# setting it for a moment.
set(previousEpoch "$ENV{SOURCE_DATE_EPOCH}")
set(hadEpoch FALSE)
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(hadEpoch TRUE)
endif()
set(ENV{SOURCE_DATE_EPOCH} ${PKGPEEK_SOURCE_DATE_EPOCH})
string(TIMESTAMP PKGPEEK_DATE "%Y-%m-%d" UTC)
string(TIMESTAMP PKGPEEK_DATE_RFC2822 "%a, %d %b %Y %H:%M:%S +0000" UTC)
string(TIMESTAMP PKGPEEK_DATE_RPM "%a %b %d %Y" UTC)
if(hadEpoch)
  set(ENV{SOURCE_DATE_EPOCH} "${previousEpoch}")
else()
  unset(ENV{SOURCE_DATE_EPOCH})
endif()

set(PKGPEEK_GENERATED_DIR ${PROJECT_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/version.h.in
               ${PKGPEEK_GENERATED_DIR}/include/pkgpeek/version.h @ONLY)
