# Installation of the tool, and the .deb/.rpm packages.
#
# Installed layout (relative to the prefix):
#   bin/pkgpeek                                  the tool            (component "tool")
#   share/man/man1/pkgpeek.1                     its manual page     (component "tool")
# and the reader library pkgpeek::rpm (component "development"; see library_install.cmake).

install(TARGETS pkgpeek RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
install(FILES ${PROJECT_SOURCE_DIR}/docs/pkgpeek.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)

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
