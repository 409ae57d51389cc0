# cmake -DBUILD_DIR=dir -DWARNINGS=file -P InboxCounterDocsCheck.cmake
#
# Brings the docs target of BUILD_DIR up to date and fails, listing them, when Doxygen warned:
# every public class and operation must be documented.
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target docs
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "building the docs target failed:\n${output}")
endif()
if(NOT EXISTS ${WARNINGS})
  message(FATAL_ERROR "Doxygen wrote no warnings file: ${WARNINGS}")
endif()
file(STRINGS ${WARNINGS} warnings REGEX "warning:")
file(READ ${WARNINGS} text)
if(NOT text STREQUAL "")
  list(LENGTH warnings count)
  list(SUBLIST warnings 0 40 first)
  list(TRANSFORM first PREPEND "  ")  # indented lines are shown as they are
  list(JOIN first "\n" first)
  message(FATAL_ERROR "Doxygen gave ${count} warnings, all in ${WARNINGS}; the first ones:\n"
                      "${first}")
endif()
message(STATUS "API reference built without a warning")
