# pkgpeek_installed_library(NAME EXPORT_NAME SOURCES...): an installed library of pkgpeek, as
# the reader and the database library are built. The sources are compiled once,
# position-independent with hidden symbols, into NAME_objects; from them come
#   NAME         the installed library pkgpeek::EXPORT_NAME (libpkgpeek-EXPORT_NAME.a, or with
#                BUILD_SHARED_LIBS=ON libpkgpeek-EXPORT_NAME.so.0 exporting only what the
#                directory's exports.map names), and
#   NAME_static  a static library of the same objects for the programs and the tests.
# The objects see the directory's include/ and pkgpeek_base; the caller adds the rest.
function(pkgpeek_installed_library name exportName)
  add_library(${name}_objects OBJECT ${ARGN})
  set_target_properties(${name}_objects PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(${name}_objects PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${name}_objects PRIVATE pkgpeek_base pkgpeek_warnings)

  add_library(${name} $<TARGET_OBJECTS:${name}_objects>)
  add_library(pkgpeek::${exportName} ALIAS ${name})
  set_target_properties(${name} PROPERTIES
    OUTPUT_NAME pkgpeek-${exportName}
    EXPORT_NAME ${exportName}
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR})
  # Its users need the standard of its headers; the build's own options reach the library (a
  # shared one links with the sanitizers) but stay out of what is installed.
  target_compile_features(${name} PUBLIC cxx_std_20)
  target_link_libraries(${name} PRIVATE $<BUILD_INTERFACE:pkgpeek_build_options>)
  pkgpeek_export_only(${name} ${CMAKE_CURRENT_SOURCE_DIR}/exports.map)

  add_library(${name}_static STATIC $<TARGET_OBJECTS:${name}_objects>)
endfunction()
