# Run by CPack after it has installed the files into its staging directory and before it makes
# the packages: with SOURCE_DATE_EPOCH set, every staged file and directory gets that time.
# The DEB generator writes that time anyway; rpmbuild only lowers later times to it, so files
# that an earlier build left older (an unchanged program, say) would otherwise keep their own.
if(DEFINED ENV{SOURCE_DATE_EPOCH} AND IS_DIRECTORY "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
  execute_process(
    COMMAND find "${CPACK_TEMPORARY_INSTALL_DIRECTORY}" -exec
            touch -h -d "@$ENV{SOURCE_DATE_EPOCH}" {} +
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "could not set the time of the staged files: ${status}")
  endif()
endif()
