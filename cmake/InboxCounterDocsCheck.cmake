# cmake -DBUILD_DIR=dir -DWARNINGS=file [-DREADME=file] -P InboxCounterDocsCheck.cmake
#
# Brings the docs target of BUILD_DIR up to date and fails, listing them, when Doxygen warned:
# every public class and operation must be documented. With README, the main page's example must
# also be the README's.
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

# The main page shows the README's example, line for line (blank lines aside): it is taken from
# the program itself with \skip and \until, which show nothing at all once their patterns no
# longer match. The README's copy is checked against the program by the test docs.readme.
if(DEFINED README)
  file(READ ${README} readme)
  set(marker "every line below is a line of that file, in the same order -->")
  string(FIND "${readme}" "${marker}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${README} has no example block marked \"${marker}\"")
  endif()
  string(SUBSTRING "${readme}" ${at} -1 readme)
  string(REGEX REPLACE "^[^\n]*\n```[a-z]*\n" "" readme "${readme}")
  string(FIND "${readme}" "\n```" end)
  string(SUBSTRING "${readme}" 0 ${end} expected)

  set(page ${BUILD_DIR}/docs/html/index.html)
  file(READ ${page} html)
  string(FIND "${html}" "<div class=\"fragment\">" start)
  if(start EQUAL -1)
    message(FATAL_ERROR "${page}: the main page shows no example")
  endif()
  string(SUBSTRING "${html}" ${start} -1 html)
  string(FIND "${html}" "</div><!-- fragment -->" end)
  string(SUBSTRING "${html}" 0 ${end} html)
  # Each line of code is a <div class="line">; the names' tool tips are divs between them.
  set(lines "")
  set(open "<div class=\"line\">")
  string(LENGTH "${open}" open_length)
  string(FIND "${html}" "${open}" at)
  while(at GREATER -1)
    math(EXPR at "${at} + ${open_length}")
    string(SUBSTRING "${html}" ${at} -1 html)
    string(FIND "${html}" "</div>" close)
    string(SUBSTRING "${html}" 0 ${close} line)
    string(APPEND lines "${line}\n")
    string(FIND "${html}" "${open}" at)
  endwhile()
  string(REGEX REPLACE "<[^>]*>" "" html "${lines}")
  string(REPLACE "&lt;" "<" html "${html}")
  string(REPLACE "&gt;" ">" html "${html}")
  string(REPLACE "&quot;" "\"" html "${html}")
  string(REPLACE "&#39;" "'" html "${html}")
  string(REPLACE "&#160;" " " html "${html}")
  string(REPLACE "&amp;" "&" html "${html}")  # last: it makes no new entities
  # Compared line by line, blank lines left out on both sides.
  foreach(text IN ITEMS expected html)
    string(REGEX REPLACE "[ \t]+\n" "\n" ${text} "${${text}}")
    string(REGEX REPLACE "\n\n+" "\n" ${text} "\n${${text}}\n")
    string(STRIP "${${text}}" ${text})
  endforeach()
  if(NOT html STREQUAL expected)
    file(WRITE ${BUILD_DIR}/docs/mainpage-example.txt "${html}\n")
    message(FATAL_ERROR "The main page's example (docs/reference-main.md, shown from the "
                        "program with \\skip and \\until) is not the README's example; what it "
                        "shows is in ${BUILD_DIR}/docs/mainpage-example.txt")
  endif()
  message(STATUS "The main page shows the README's example")
endif()
