# Run by CPack after it has installed the files into its staging directory and before it makes
# the packages: for the .rpm, moves the Python package from Debian's directory for Python 3
# modules (lib/python3/dist-packages, where the .deb and the install put it) to the one where
# the RPM distributions' Python looks for extension modules (lib64/python3.X/site-packages on
# 64-bit systems), so that the installed module imports there.
if(CPACK_GENERATOR STREQUAL "RPM" AND CPACK_PKGPEEK_PYTHON_DIR
   AND IS_DIRECTORY "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/python")
  set(staged "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/python${CPACK_PACKAGING_INSTALL_PREFIX}")
  set(from "${staged}/${CPACK_PKGPEEK_PYTHON_DIR}")
  set(to "${staged}/${CPACK_PKGPEEK_RPM_PYTHON_DIR}")
  if(IS_DIRECTORY "${from}")
    file(MAKE_DIRECTORY "${to}")
    file(GLOB entries RELATIVE "${from}" "${from}/*")
    foreach(entry IN LISTS entries)
      file(RENAME "${from}/${entry}" "${to}/${entry}")
    endforeach()
    # Remove the emptied directories up to the prefix.
    set(dir "${from}")
    while(NOT dir STREQUAL staged)
      file(GLOB left "${dir}/*")
      if(left)
        break()
      endif()
      file(REMOVE_RECURSE "${dir}")
      cmake_path(GET dir PARENT_PATH dir)
    endwhile()
  endif()
endif()
