# Installation of the reader library pkgpeek::rpm (component "development"), relative to the
# prefix:
#   include/pkgpeek/...                  the public headers, and nothing of src/
#   lib/libpkgpeek-rpm.a                 the library (with BUILD_SHARED_LIBS=ON:
#                                        libpkgpeek-rpm.so.0 and its links, SONAME
#                                        libpkgpeek-rpm.so.0)
#   lib/cmake/pkgpeek/                   find_package(pkgpeek): target pkgpeek::rpm, and
#                                        pkgpeek::remote when it was built (below)
#   lib/pkgconfig/pkgpeek-rpm.pc         pkg-config module pkgpeek-rpm
# Both the CMake package and the pkg-config file are relocatable: they find the prefix from
# their own place.
include(CMakePackageConfigHelpers)

set(PKGPEEK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/pkgpeek)

install(TARGETS pkgpeek_rpm pkgpeek_rpmdb EXPORT pkgpeekTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
                NAMELINK_COMPONENT development
        FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
install(EXPORT pkgpeekTargets NAMESPACE pkgpeek::
        DESTINATION ${PKGPEEK_CMAKE_DIR} COMPONENT development)

# pkgpeek::remote (lib/libpkgpeek-remote.a or .so.0, include/pkgpeek/remote.h), when libcurl
# was found: its targets in a file of their own, which the package config loads with libcurl.
if(PKGPEEK_REMOTE_BUILT)
  install(TARGETS pkgpeek_remote EXPORT pkgpeekRemoteTargets
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
                  NAMELINK_COMPONENT development
          FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
  install(EXPORT pkgpeekRemoteTargets NAMESPACE pkgpeek::
          DESTINATION ${PKGPEEK_CMAKE_DIR} COMPONENT development)
endif()

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/pkgpeekConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/pkgpeekConfig.cmake
  INSTALL_DESTINATION ${PKGPEEK_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/pkgpeekConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/pkgpeekConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/pkgpeekConfigVersion.cmake
        DESTINATION ${PKGPEEK_CMAKE_DIR} COMPONENT development)

# The way up from the .pc file's directory to the prefix, for ${pcfiledir}.
file(RELATIVE_PATH PKGPEEK_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" PKGPEEK_PC_TO_PREFIX "${PKGPEEK_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/pkgpeek-rpm.pc.in
  ${CMAKE_CURRENT_BINARY_DIR}/pkgpeek-rpm.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/pkgpeek-rpm.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
