# What the build itself chooses for its own code: the C++ standard, sanitizers, the
# directories kept out of the objects. An INTERFACE target instead of global settings:
# pkgpeek_base links it, so every target of the project gets it through the base it is built
# on, while the benchmarks' C floors, imported libraries and the installed library's users do
# not (pkgpeek_rpm states the standard that its users need on its own).
add_library(pkgpeek_build_options INTERFACE)
target_compile_features(pkgpeek_build_options INTERFACE cxx_std_20)

if(PKGPEEK_REPRODUCIBLE)
  # Debug information names the directories it was built in; two builds of the same source in
  # different directories must still give the same bytes. The build directory is given last so
  # that it wins over the source directory it usually lies in.
  target_compile_options(pkgpeek_build_options INTERFACE
    -ffile-prefix-map=${PROJECT_SOURCE_DIR}=. -ffile-prefix-map=${PROJECT_BINARY_DIR}=build)
endif()

if(PKGPEEK_SANITIZE)
  target_compile_options(pkgpeek_build_options INTERFACE
    -fsanitize=${PKGPEEK_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(pkgpeek_build_options INTERFACE -fsanitize=${PKGPEEK_SANITIZE})
endif()

# A shared library built from hidden symbols exports only what its version script names (its
# API's namespace): hidden visibility still leaves the static data of standard templates.
function(pkgpeek_export_only target versionScript)
  if(BUILD_SHARED_LIBS)
    target_link_options(${target} PRIVATE -Wl,--version-script=${versionScript})
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${versionScript})
  endif()
endfunction()
