# Installation of the programs and what belongs with them, all in the component "tool":
#
#   bin/pkgpeek, bin/pkgpeek-scan                       the programs
#   share/man/man1/pkgpeek.1.gz, pkgpeek-scan.1.gz      manual pages, version and date filled in
#   share/bash-completion/completions/pkgpeek, ...      bash completion (loaded on demand)
#   share/zsh/vendor-completions/_pkgpeek, ...          zsh completion (site-functions off Debian)
#   share/doc/pkgpeek/copyright, changelog.gz           licence and change log
#   share/lintian/overrides/pkgpeek                     why the static link is deliberate
#                                                       (only when PKGPEEK_STATIC is on)
#
# The development and python components get their own copies of the licence and change log
# under share/doc/<their Debian package names>, since every Debian package must carry one.
#
# Manual pages and change logs are compressed with gzip -9n: no name or time stamp inside, so
# two builds of the same source give the same bytes.
find_program(PKGPEEK_GZIP gzip REQUIRED)

set(PKGPEEK_TOOL_PACKAGE pkgpeek)
set(PKGPEEK_DEVELOPMENT_DEB_PACKAGE libpkgpeek-rpm-dev)
set(PKGPEEK_PYTHON_PACKAGE python3-pkgpeek)
set(PKGPEEK_MAINTAINER "pkgpeek developers <pkgpeek@example.org>")
set(PKGPEEK_HOMEPAGE "https://pkgpeek.example.org/")

set(packagingOut ${PKGPEEK_GENERATED_DIR}/packaging)

# pkgpeekCompress(INPUT OUTPUT): gzip -9n at configure time, redone whenever INPUT changes
# (INPUT is itself written by configure_file, which tracks its template).
function(pkgpeekCompress input output)
  execute_process(COMMAND ${PKGPEEK_GZIP} -9 -n -c INPUT_FILE ${input} OUTPUT_FILE ${output}
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip of ${input} failed: ${status}")
  endif()
endfunction()

install(TARGETS pkgpeek pkgpeek-scan RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)

# Manual pages: docs/NAME.in with @PKGPEEK_VERSION@ and @PKGPEEK_DATE@ in its .TH line.
foreach(page IN ITEMS pkgpeek.1 pkgpeek-scan.1)
  configure_file(${PROJECT_SOURCE_DIR}/docs/${page}.in ${PKGPEEK_GENERATED_DIR}/man/${page} @ONLY)
  pkgpeekCompress(${PKGPEEK_GENERATED_DIR}/man/${page} ${PKGPEEK_GENERATED_DIR}/man/${page}.gz)
  string(REGEX REPLACE "^.*\\.([0-9])$" "\\1" section ${page})
  install(FILES ${PKGPEEK_GENERATED_DIR}/man/${page}.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT tool)
endforeach()

# Shell completion. The sources are named after the files; installed, each is named after its
# command, which is how bash-completion finds it. zsh's directory for packaged functions is
# vendor-completions on Debian and its derivatives, which are known by their multiarch library
# directories (the target's, so a cross build follows the system it builds for), and
# site-functions elsewhere.
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(zshDefault ${CMAKE_INSTALL_DATAROOTDIR}/zsh/vendor-completions)
else()
  set(zshDefault ${CMAKE_INSTALL_DATAROOTDIR}/zsh/site-functions)
endif()
set(PKGPEEK_ZSH_COMPLETION_DIR ${zshDefault} CACHE STRING
    "Where the zsh completion functions go, relative to the prefix")
set(PKGPEEK_BASH_COMPLETION_DIR ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions
    CACHE STRING "Where the bash completion files go, relative to the prefix")
foreach(command IN ITEMS pkgpeek pkgpeek-scan)
  string(REPLACE "-" "_" stem ${command})
  install(FILES ${PROJECT_SOURCE_DIR}/completions/${stem}.bash
          DESTINATION ${PKGPEEK_BASH_COMPLETION_DIR} RENAME ${command} COMPONENT tool)
  install(FILES ${PROJECT_SOURCE_DIR}/completions/${stem}.zsh
          DESTINATION ${PKGPEEK_ZSH_COMPLETION_DIR} RENAME _${command} COMPONENT tool)
endforeach()

# The licence, in the machine-readable form of a Debian copyright file: the header, then the
# text of LICENSE from its first paragraph on, each line indented, empty lines as " .".
file(READ ${PROJECT_SOURCE_DIR}/LICENSE licenseText)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" copyrightLine "${licenseText}")
set(copyrightHolder ${CMAKE_MATCH_1})
string(FIND "${licenseText}" "Permission is hereby granted" permissionStart)
if(NOT copyrightHolder OR permissionStart LESS 0)
  message(FATAL_ERROR "LICENSE: no copyright line or no permission text")
endif()
string(SUBSTRING "${licenseText}" ${permissionStart} -1 licenseBody)
string(STRIP "${licenseBody}" licenseBody)
string(REGEX REPLACE "\n\n" "\n.\n" licenseBody "${licenseBody}")
string(REGEX REPLACE "\n" "\n " licenseBody "${licenseBody}")
file(WRITE ${packagingOut}/copyright.new
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: pkgpeek
Upstream-Contact: ${PKGPEEK_MAINTAINER}
Source: ${PKGPEEK_HOMEPAGE}

Files: *
Copyright: ${copyrightHolder}
License: Expat
 ${licenseBody}
")
configure_file(${packagingOut}/copyright.new ${packagingOut}/copyright COPYONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)

configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${packagingOut}/changelog @ONLY)
pkgpeekCompress(${packagingOut}/changelog ${packagingOut}/changelog.gz)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.rpm.in ${packagingOut}/changelog.rpm
               @ONLY)

# The Python module's component exists only when the module is built (src/python/ installs
# into it); it is packaged as python3-pkgpeek.
get_cmake_property(installComponents COMPONENTS)
set(PKGPEEK_PACKAGED_COMPONENTS tool development)
if(python IN_LIST installComponents)
  list(APPEND PKGPEEK_PACKAGED_COMPONENTS python)
endif()
set(docPackage_tool ${PKGPEEK_TOOL_PACKAGE})
set(docPackage_development ${PKGPEEK_DEVELOPMENT_DEB_PACKAGE})
set(docPackage_python ${PKGPEEK_PYTHON_PACKAGE})
foreach(component IN LISTS PKGPEEK_PACKAGED_COMPONENTS)
  install(FILES ${packagingOut}/copyright ${packagingOut}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${docPackage_${component}}
          COMPONENT ${component})
endforeach()

# lintian reports a static-pie program, which has no DT_NEEDED entries, as a shared library
# without its prerequisites, and a plain static one as a statically linked binary.
if(PKGPEEK_STATIC)
  if(PKGPEEK_STATIC_PIE)
    set(PKGPEEK_STATIC_LINTIAN_TAG shared-library-lacks-prerequisites)
    set(PKGPEEK_STATIC_LINK_NOTE "
# As static-pie executables they have no DT_NEEDED entries, which lintian takes
# for a shared library without its prerequisites.")
  else()
    set(PKGPEEK_STATIC_LINTIAN_TAG statically-linked-binary)
    set(PKGPEEK_STATIC_LINK_NOTE "")
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/packaging/pkgpeek.lintian-overrides.in
                 ${packagingOut}/pkgpeek.lintian-overrides @ONLY)
  install(FILES ${packagingOut}/pkgpeek.lintian-overrides
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
          RENAME ${PKGPEEK_TOOL_PACKAGE} COMPONENT tool)
endif()
