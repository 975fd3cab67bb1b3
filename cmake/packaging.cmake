# Installation of the reusable reader library, and the .deb/.rpm packages. The programs and
# what goes with them are installed by cmake/tool_install.cmake.
#
# Installed layout (relative to the prefix):
#   include/package_reader/{rpm,base,pkgpeek}/   reader headers      (component "development")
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

install(TARGETS package_reader pkgpeek_base EXPORT ${PKGPEEK_READER_PACKAGE}Targets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
# Every header of the reader is public, with the headers they include (rpm/, base/,
# pkgpeek/), all under include/package_reader/, which is its users' include directory.
foreach(headerDir IN ITEMS src/rpm/include/rpm src/base/include/base include/pkgpeek)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/${headerDir}
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/package_reader COMPONENT development
          FILES_MATCHING PATTERN "*.h")
endforeach()
set_property(TARGET package_reader pkgpeek_base APPEND PROPERTY INTERFACE_INCLUDE_DIRECTORIES
             $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/package_reader>)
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
Cflags: -I\${includedir}/package_reader
Libs: -L\${libdir} -lpackage_reader
")
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/pkgpeek-package-reader.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)


# Binary packages, two of each kind, one per install component:
#
#   component    .deb                 .rpm            contents
#   tool         pkgpeek              pkgpeek         the programs, manual pages, completion,
#                                                     licence, change log, lintian override
#   development  libpkgpeek-rpm-dev   pkgpeek-devel   headers, static library, CMake package,
#                                                     pkg-config file, licence, change log
#
# The split goes by component, never by file name: whatever an install rule puts into a
# component lands in that component's packages. The packages install under /usr; configure with
# CMAKE_INSTALL_PREFIX=/usr (the "package" preset does) so that GNUInstallDirs picks the
# multiarch library directory on Debian (lib/<triplet>, where the .pc file is found when
# cross-compiling) and lib64 where that is the rule.
#
# Reproducible: with SOURCE_DATE_EPOCH set, every staged file gets that time
# (clamp_package_times.cmake), cpack writes it as every time stamp in the .deb, and rpmbuild
# takes it as the build time and writes a fixed build host, so two builds of the same commit
# give byte-identical packages.
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  message(STATUS "Packages install under /usr, but this build's prefix is "
                 "${CMAKE_INSTALL_PREFIX}: the library directory in the packages is "
                 "${CMAKE_INSTALL_LIBDIR}. Use the package preset for distribution packages.")
endif()

set(CPACK_GENERATOR "DEB;RPM")
set(CPACK_PACKAGE_NAME ${PKGPEEK_TOOL_PACKAGE})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "pkgpeek developers")
set(CPACK_PACKAGE_CONTACT "${PKGPEEK_MAINTAINER}")
set(CPACK_PACKAGE_HOMEPAGE_URL "${PKGPEEK_HOMEPAGE}")
# Equal to CPack's default on purpose: only then does the DEB generator take the first line of
# each component's description as that package's synopsis, instead of putting one synopsis in
# front of both.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_COMPONENTS_ALL tool development)
set(CPACK_COMPONENTS_GROUPING IGNORE)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_RPM_COMPONENT_INSTALL ON)

set(toolSummary "print an RPM package's metadata as one line of JSON")
set(toolDescription
"pkgpeek reads one RPM package file and prints its descriptive metadata
(name, version, release, architecture, group, size, license, source package,
build date, build host, packager, vendor, URL, summary, description), or an
error message, as one line of JSON. It is meant to be called by other
programs, on packages that need not be trusted: the output is exact to the
byte, memory stays bounded and the payload is never read.

pkgpeek-scan reads many packages, or whole directory trees of them, in one
process with several threads, and prints one such line per package with its
path, in the order of its input.")
set(developmentSummary "RPM package file reader library for C++ (development files)")
set(developmentDescription
"The library behind pkgpeek opens an RPM package file into a checked,
read-only view of its signature and header sections: every index entry with
its tag, type, count and values. Sizes that the file declares are checked
before memory is set aside, so damaged or hostile packages give an error
rather than a crash.

This package holds the static library, its C++20 headers, its CMake package
and its pkg-config file.")
set(CPACK_COMPONENT_TOOL_DISPLAY_NAME "pkgpeek and pkgpeek-scan")
set(CPACK_COMPONENT_TOOL_DESCRIPTION "${toolSummary}\n${toolDescription}")
set(CPACK_COMPONENT_DEVELOPMENT_DISPLAY_NAME "RPM reader library, development files")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "${developmentSummary}\n${developmentDescription}")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PKGPEEK_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_TOOL_PACKAGE_NAME ${PKGPEEK_TOOL_PACKAGE})
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${PKGPEEK_DEVELOPMENT_DEB_PACKAGE})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)

set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_MAIN_COMPONENT tool)
set(CPACK_RPM_PACKAGE_RELEASE 1)
set(CPACK_RPM_PACKAGE_LICENSE MIT)
set(CPACK_RPM_PACKAGE_URL "${PKGPEEK_HOMEPAGE}")
set(CPACK_RPM_CHANGELOG_FILE ${PKGPEEK_GENERATED_DIR}/packaging/changelog.rpm)
set(CPACK_RPM_TOOL_PACKAGE_SUMMARY "Print an RPM package's metadata as one line of JSON")
set(CPACK_RPM_TOOL_PACKAGE_DESCRIPTION "${toolDescription}")
set(CPACK_RPM_TOOL_PACKAGE_GROUP "Applications/System")
set(CPACK_RPM_DEVELOPMENT_PACKAGE_NAME pkgpeek-devel)
set(CPACK_RPM_DEVELOPMENT_PACKAGE_SUMMARY
    "RPM package file reader library for C++, development files")
set(CPACK_RPM_DEVELOPMENT_PACKAGE_DESCRIPTION "${developmentDescription}")
set(CPACK_RPM_DEVELOPMENT_PACKAGE_GROUP "Development/Libraries")
# rpmbuild's reproducibility switches, and the packager as a name with an address.
set(CPACK_RPM_SPEC_MORE_DEFINE
"%define packager ${PKGPEEK_MAINTAINER}
%define use_source_date_epoch_as_buildtime 1
%define clamp_mtime_to_source_date_epoch 1
%define _buildhost reproducible")
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/clamp_package_times.cmake)
# Directories that the distribution's own packages own.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
    /usr/share/man /usr/share/man/man1
    /usr/share/bash-completion /usr/share/bash-completion/completions
    /usr/share/zsh /usr/share/zsh/site-functions /usr/share/zsh/vendor-completions
    /usr/share/lintian /usr/share/lintian/overrides
    /usr/${CMAKE_INSTALL_LIBDIR} /usr/${CMAKE_INSTALL_LIBDIR}/cmake
    /usr/${CMAKE_INSTALL_LIBDIR}/pkgconfig)

include(CPack)
