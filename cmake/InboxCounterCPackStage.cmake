# Run by cpack on each package's staging tree, after the install and before the packing
# (CPACK_PRE_BUILD_SCRIPTS): a Debian package's manual pages are compressed, gzip -9n as dpkg's
# tools do it (no name, no time stamp, so the same page always gives the same bytes). A page
# that is a symbolic link is linked to its target's compressed name in turn.
file(GLOB_RECURSE files LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
list(FILTER files INCLUDE REGEX "/share/man/([a-z_A-Z@.]+/)?man[^/]+/[^/]+$")
list(FILTER files EXCLUDE REGEX "\\.gz$")
foreach(page IN LISTS files)
  if(IS_SYMLINK "${page}")
    file(READ_SYMLINK "${page}" target)
    file(REMOVE "${page}")
    file(CREATE_LINK "${target}.gz" "${page}.gz" SYMBOLIC)
    continue()
  endif()
  execute_process(COMMAND gzip -9nf "${page}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip could not compress the manual page ${page}")
  endif()
endforeach()
