# cmake -DBUILD_DIR=dir -DWARNINGS=file -P InboxCounterDocsCheck.cmake
#
# Brings the docs target of BUILD_DIR up to date and fails, listing them, when Doxygen warned:
# every public class and operation must be documented.
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target docs
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "building the docs target failed:\n${output}")
endif()
if(NOT EXISTS ${WARNINGS})
  message(FATAL_ERROR "Doxygen wrote no warnings file: ${WARNINGS}")
endif()
file(READ ${WARNINGS} text)
if(NOT text STREQUAL "")
  string(REGEX MATCHALL "warning:" found "${text}")
  list(LENGTH found count)
  message(FATAL_ERROR "Doxygen gave ${count} warnings (${WARNINGS}):\n${text}")
endif()
message(STATUS "API reference built without a warning")
