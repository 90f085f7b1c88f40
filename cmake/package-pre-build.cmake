# Run by CPack after the install into its staging directory and before the
# DEB generator splits off the debugging information and strips: drops the
# .comment section (compiler version strings) from the executable, as
# Debian's dh_strip does.
file(GLOB_RECURSE ldd_executables "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/bin/*")
foreach(exe IN LISTS ldd_executables)
  execute_process(COMMAND "${CPACK_OBJCOPY_EXECUTABLE}" --remove-section=.comment "${exe}"
                  RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "objcopy --remove-section=.comment ${exe}: ${err}")
  endif()
endforeach()
