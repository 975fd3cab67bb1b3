# Installation, the reusable reader library's package files, and the .deb/.rpm packages.
#
# Installed layout (relative to the prefix):
#   bin/pkgpeek                                  the tool            (component "tool")
#   share/man/man1/pkgpeek.1                     its manual page     (component "tool")
#   include/package_reader/*.h                   reader headers      (component "development")
#   lib/libpackage_reader.a                      reader library      (component "development")
#   lib/cmake/PkgpeekPackageReader/              find_package() files, target pkgpeek::package_reader
#   lib/pkgconfig/pkgpeek-package-reader.pc      pkg-config file
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(PKGPEEK_READER_PACKAGE PkgpeekPackageReader)
set(PKGPEEK_READER_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/${PKGPEEK_READER_PACKAGE})

# The same name inside this build as after find_package(), for projects that embed the tree.
add_library(pkgpeek::package_reader ALIAS package_reader)

# The headers use C++20; users of the library need it as well.
target_compile_features(package_reader INTERFACE cxx_std_20)

install(TARGETS pkgpeek RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
install(FILES ${PROJECT_SOURCE_DIR}/docs/pkgpeek.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)

install(TARGETS package_reader pkgpeek_base EXPORT ${PKGPEEK_READER_PACKAGE}Targets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
# Every header of the reader is public: the API headers include the others.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/src/rpm/include/rpm/
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/package_reader COMPONENT development
        FILES_MATCHING PATTERN "*.h")
install(EXPORT ${PKGPEEK_READER_PACKAGE}Targets NAMESPACE pkgpeek::
        DESTINATION ${PKGPEEK_READER_CMAKE_DIR} COMPONENT development)

set(config_in ${CMAKE_CURRENT_BINARY_DIR}/${PKGPEEK_READER_PACKAGE}Config.cmake.in)
file(WRITE ${config_in} [=[
@PACKAGE_INIT@
include("${CMAKE_CURRENT_LIST_DIR}/@PKGPEEK_READER_PACKAGE@Targets.cmake")
check_required_components(@PKGPEEK_READER_PACKAGE@)
]=])
configure_package_config_file(${config_in}
  ${CMAKE_CURRENT_BINARY_DIR}/${PKGPEEK_READER_PACKAGE}Config.cmake
  INSTALL_DESTINATION ${PKGPEEK_READER_CMAKE_DIR})
write_basic_package_version_file(
  ${CMAKE_CURRENT_BINARY_DIR}/${PKGPEEK_READER_PACKAGE}ConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${PKGPEEK_READER_PACKAGE}Config.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/${PKGPEEK_READER_PACKAGE}ConfigVersion.cmake
        DESTINATION ${PKGPEEK_READER_CMAKE_DIR} COMPONENT development)

# pkg-config file, relocatable: the prefix is found from the file's own place.
file(RELATIVE_PATH pc_to_prefix /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" pc_to_prefix "${pc_to_prefix}")
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/pkgpeek-package-reader.pc
"prefix=\${pcfiledir}/${pc_to_prefix}
includedir=\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}
libdir=\${prefix}/${CMAKE_INSTALL_LIBDIR}

Name: pkgpeek-package-reader
Description: Reads RPM package files into a checked, in-memory view (C++20)
Version: ${PROJECT_VERSION}
Cflags: -I\${includedir}
Libs: -L\${libdir} -lpackage_reader
")
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/pkgpeek-package-reader.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

# Binary packages: one .deb and one .rpm holding everything above, installed under /usr.
set(CPACK_GENERATOR "DEB;RPM")
set(CPACK_PACKAGE_NAME pkgpeek)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "pkgpeek developers")
set(CPACK_PACKAGE_CONTACT "pkgpeek developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
    "pkgpeek reads one RPM package file and prints its descriptive metadata
(name, version, release, architecture, group, size, license, source package,
build date, build host, packager, vendor, URL, summary, description), or an
error message, as one line of JSON. It is meant to be called by other
programs, on packages that need not be trusted.

The package also holds the static RPM reader library with its C++ headers,
its CMake package (PkgpeekPackageReader) and its pkg-config file.")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://pkgpeek.example.org/")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "pkgpeek developers")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_LICENSE MIT)
set(CPACK_RPM_PACKAGE_GROUP "Applications/System")
set(CPACK_RPM_PACKAGE_URL "${CPACK_PACKAGE_HOMEPAGE_URL}")
set(CPACK_RPM_PACKAGE_RELEASE 1)
set(CPACK_RPM_SPEC_MORE_DEFINE "%define packager pkgpeek developers")
set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
# Directories that the distribution's own packages own.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
    /usr/share/man /usr/share/man/man1 /usr/${CMAKE_INSTALL_LIBDIR}/cmake
    /usr/${CMAKE_INSTALL_LIBDIR}/pkgconfig)

include(CPack)
