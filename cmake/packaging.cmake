# The .deb and .rpm packages. What goes into them is installed by tool_install.cmake (the
# programs and what goes with them) and library_install.cmake (the reader library).

# Binary packages, one of each kind per install component:
#
#   component    .deb                 .rpm            contents
#   tool         pkgpeek              pkgpeek         the programs, manual pages, completion,
#                                                     licence, change log, lintian override
#   development  libpkgpeek-rpm-dev   pkgpeek-devel   headers, static library, CMake package,
#                                                     pkg-config file, licence, change log
#   python       python3-pkgpeek      python3-pkgpeek the Python module, licence, change log
#                                                     (only when the module is built)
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

set(CPACK_COMPONENTS_ALL ${PKGPEEK_PACKAGED_COMPONENTS})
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
set(pythonSummary "RPM package file reader for Python 3")
set(pythonDescription
"The Python module pkgpeek reads RPM package files with the library behind
the pkgpeek tool: pkgpeek.read() gives the same fifteen fields as the tool's
JSON document, as a dict; pkgpeek.open() gives every entry of the signature
and header sections; pkgpeek.scan() reads many packages, or whole directory
trees of them, with several threads and yields them in input order. Damaged
or hostile packages raise pkgpeek.PackageError rather than crash.")
set(CPACK_COMPONENT_TOOL_DISPLAY_NAME "pkgpeek and pkgpeek-scan")
set(CPACK_COMPONENT_TOOL_DESCRIPTION "${toolSummary}\n${toolDescription}")
set(CPACK_COMPONENT_DEVELOPMENT_DISPLAY_NAME "RPM reader library, development files")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "${developmentSummary}\n${developmentDescription}")
set(CPACK_COMPONENT_PYTHON_DISPLAY_NAME "Python module")
set(CPACK_COMPONENT_PYTHON_DESCRIPTION "${pythonSummary}\n${pythonDescription}")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PKGPEEK_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_TOOL_PACKAGE_NAME ${PKGPEEK_TOOL_PACKAGE})
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${PKGPEEK_DEVELOPMENT_DEB_PACKAGE})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME ${PKGPEEK_PYTHON_PACKAGE})
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)

# pkgpeek-scan opens libcurl at run time, for URLs only, so no link brings it in. The .deb
# recommends it: apt installs it by default, and the tool reads local files without it. The
# RPM generator of CMake 3.25 has no Recommends, so the .rpm requires the library's soname, as
# rpmbuild's own scan of a linked program would (libcurl is on every system that has dnf).
if(PKGPEEK_REMOTE_BUILT)
  set(CPACK_DEBIAN_TOOL_PACKAGE_RECOMMENDS "libcurl4 (>= 7.85.0)")
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(CPACK_RPM_TOOL_PACKAGE_REQUIRES "libcurl.so.4()(64bit)")
  else()
    set(CPACK_RPM_TOOL_PACKAGE_REQUIRES "libcurl.so.4")
  endif()
endif()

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
set(CPACK_RPM_PYTHON_PACKAGE_NAME ${PKGPEEK_PYTHON_PACKAGE})
set(CPACK_RPM_PYTHON_PACKAGE_SUMMARY "${pythonSummary}")
set(CPACK_RPM_PYTHON_PACKAGE_DESCRIPTION "${pythonDescription}")
set(CPACK_RPM_PYTHON_PACKAGE_GROUP "Development/Languages/Python")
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

# The extension module is built for one minor version of Python 3 (its ABI); the packages
# depend on exactly that one, as the distributions' own extension packages do. The version is
# the interpreter's that the module was built with (Python3_EXECUTABLE, cached by
# src/python/).
if(python IN_LIST PKGPEEK_PACKAGED_COMPONENTS)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(pythonAbi ${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR})
  math(EXPR pythonNextMinor "${Python3_VERSION_MINOR} + 1")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
      "python3 (>= ${pythonAbi}~), python3 (<< ${Python3_VERSION_MAJOR}.${pythonNextMinor})")
  set(CPACK_RPM_PYTHON_PACKAGE_REQUIRES "python(abi) = ${pythonAbi}")
  # The .rpm holds the module where the RPM distributions' Python finds extension modules
  # (rpm_python_dir.cmake moves it there); the directories above it are the distribution's.
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(rpmLibDir lib64)
  else()
    set(rpmLibDir lib)
  endif()
  set(CPACK_PKGPEEK_PYTHON_DIR ${PKGPEEK_PYTHON_INSTALL_DIR})
  set(CPACK_PKGPEEK_RPM_PYTHON_DIR ${rpmLibDir}/python${pythonAbi}/site-packages)
  list(PREPEND CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/rpm_python_dir.cmake)
  list(APPEND CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
       /usr/${rpmLibDir} /usr/${rpmLibDir}/python${pythonAbi}
       /usr/${CPACK_PKGPEEK_RPM_PYTHON_DIR})
endif()

include(CPack)
