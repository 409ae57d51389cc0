# The docs target: the API reference of the public headers (platform/, Protocols/, watch/,
# notify/ and the generated version header; the rooms' private headers, their private_headers
# sets, left out) by Doxygen, as HTML in docs/html/ of the build folder. Doxygen's warnings, one
# for every undocumented public class or operation, go to docs/warnings.txt; the ctest test
# "docs" builds the target and fails unless that file is empty. The HTML, when built, is
# installed under share/doc/inboxcounter/.
set(DOCS_OUTPUT ${PROJECT_BINARY_DIR}/docs)
set(DOCS_WARNINGS ${DOCS_OUTPUT}/warnings.txt)
set(DOCS_DOXYFILE ${DOCS_OUTPUT}/Doxyfile)
set(docs_inputs ${PROJECT_SOURCE_DIR}/platform ${PROJECT_SOURCE_DIR}/Protocols
                ${PROJECT_SOURCE_DIR}/watch ${PROJECT_BINARY_DIR}/generated/IdVersion.h)
if(TARGET inboxcounter_notify)
  list(APPEND docs_inputs ${PROJECT_SOURCE_DIR}/notify)
endif()
list(TRANSFORM docs_inputs REPLACE "(.+)" "\"\\1\"" OUTPUT_VARIABLE quoted_inputs)
list(JOIN quoted_inputs " " DOCS_INPUT)
set(docs_private "")
get_property(docs_libraries GLOBAL PROPERTY INBOXCOUNTER_LIBRARIES)
foreach(library IN LISTS docs_libraries)
  get_target_property(private_headers ${library} HEADER_SET_private_headers)
  if(private_headers)
    list(APPEND docs_private ${private_headers})
  endif()
endforeach()
list(TRANSFORM docs_private REPLACE "(.+)" "\"\\1\"" OUTPUT_VARIABLE quoted_private)
list(JOIN quoted_private " " DOCS_EXCLUDE)
configure_file(${CMAKE_CURRENT_LIST_DIR}/Doxyfile.in ${DOCS_DOXYFILE} @ONLY)

file(GLOB_RECURSE docs_headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/platform/*.h
     ${PROJECT_SOURCE_DIR}/Protocols/*.h ${PROJECT_SOURCE_DIR}/watch/*.h
     ${PROJECT_SOURCE_DIR}/notify/*.h)
if(docs_private)
  list(REMOVE_ITEM docs_headers ${docs_private})
endif()
# Doxygen writes the warnings file afresh on each run; the stamp stands for the whole output.
add_custom_command(OUTPUT ${DOCS_OUTPUT}/html.stamp
                   COMMAND ${CMAKE_COMMAND} -E rm -rf ${DOCS_OUTPUT}/html ${DOCS_OUTPUT}/xml
                   COMMAND Doxygen::doxygen ${DOCS_DOXYFILE}
                   COMMAND ${CMAKE_COMMAND} -DXML_DIR=${DOCS_OUTPUT}/xml -DWARNINGS=${DOCS_WARNINGS}
                           "-DINPUT_DIRS=${PROJECT_SOURCE_DIR};${PROJECT_BINARY_DIR}/generated"
                           -P ${CMAKE_CURRENT_LIST_DIR}/InboxCounterDocsCompounds.cmake
                   COMMAND ${CMAKE_COMMAND} -E touch ${DOCS_OUTPUT}/html.stamp
                   DEPENDS ${docs_headers} ${PROJECT_BINARY_DIR}/generated/IdVersion.h
                           ${PROJECT_SOURCE_DIR}/docs/reference-main.md
                           ${PROJECT_SOURCE_DIR}/tests/consumer/main.cpp
                           ${DOCS_DOXYFILE} ${CMAKE_CURRENT_LIST_DIR}/InboxCounterDocsCompounds.cmake
                   WORKING_DIRECTORY ${DOCS_OUTPUT}
                   COMMENT "API reference in ${DOCS_OUTPUT}/html (warnings: ${DOCS_WARNINGS})"
                   VERBATIM)
add_custom_target(docs DEPENDS ${DOCS_OUTPUT}/html.stamp)

if(ID_BUILD_TESTS)
  add_test(NAME docs
           COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR} -DWARNINGS=${DOCS_WARNINGS}
                   -DREADME=${PROJECT_SOURCE_DIR}/README.md
                   -P ${CMAKE_CURRENT_LIST_DIR}/InboxCounterDocsCheck.cmake)
  set_tests_properties(docs PROPERTIES LABELS docs TIMEOUT 300)
endif()

if(ID_INSTALL)
  install(DIRECTORY ${DOCS_OUTPUT}/html/ DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/inboxcounter
          COMPONENT doc OPTIONAL)
endif()
