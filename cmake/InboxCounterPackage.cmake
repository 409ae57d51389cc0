# Installs the libraries, their headers under include/inboxcounter/ in the source tree's layout,
# the CMake package InboxCounter (find_package(InboxCounter CONFIG REQUIRED), targets
# InboxCounter::imap4, InboxCounter::tls_openssl, InboxCounter::rtl, ...) and the pkg-config
# module inboxcounter-imap4: the IMAP client with the OpenSSL TLS handler.
include(CMakePackageConfigHelpers)

set(INBOXCOUNTER_CONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/InboxCounter)
set(INBOXCOUNTER_INCLUDE_DIR ${CMAKE_INSTALL_INCLUDEDIR}/inboxcounter)
get_property(INBOXCOUNTER_LIBRARIES GLOBAL PROPERTY INBOXCOUNTER_LIBRARIES)
list(REMOVE_ITEM INBOXCOUNTER_LIBRARIES inboxcounter_rtl)

install(TARGETS ${INBOXCOUNTER_LIBRARIES} EXPORT InboxCounterTargets COMPONENT dev
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        FILE_SET HEADERS DESTINATION ${INBOXCOUNTER_INCLUDE_DIR})
# The bottom room also carries the generated version header.
install(TARGETS inboxcounter_rtl EXPORT InboxCounterTargets COMPONENT dev
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        FILE_SET HEADERS DESTINATION ${INBOXCOUNTER_INCLUDE_DIR}
        FILE_SET generated DESTINATION ${INBOXCOUNTER_INCLUDE_DIR})
install(EXPORT InboxCounterTargets NAMESPACE InboxCounter:: DESTINATION ${INBOXCOUNTER_CONFIG_DIR}
        COMPONENT dev)

# The notification room links sd-bus: the package finds it again with the find module it was
# built with, installed beside the package files.
if(TARGET inboxcounter_notify)
  set(INBOXCOUNTER_WITH_NOTIFY ON)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/FindLibSystemd.cmake DESTINATION ${INBOXCOUNTER_CONFIG_DIR}
          COMPONENT dev)
else()
  set(INBOXCOUNTER_WITH_NOTIFY OFF)
endif()
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/InboxCounterConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/InboxCounterConfig.cmake
                              INSTALL_DESTINATION ${INBOXCOUNTER_CONFIG_DIR})
# Before 1.0 a minor release may break callers; from 1.0 on only a major one.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(compatibility SameMinorVersion)
else()
  set(compatibility SameMajorVersion)
endif()
write_basic_package_version_file(${PROJECT_BINARY_DIR}/InboxCounterConfigVersion.cmake
                                 COMPATIBILITY ${compatibility})
install(FILES ${PROJECT_BINARY_DIR}/InboxCounterConfig.cmake
              ${PROJECT_BINARY_DIR}/InboxCounterConfigVersion.cmake
        DESTINATION ${INBOXCOUNTER_CONFIG_DIR} COMPONENT dev)

# The pkg-config module finds the prefix from its own place, so the tree can be moved. Its
# libraries stand in link order, each before the ones it uses: the IMAP client's, then the TLS
# handler's (OpenSSL's, over the TLS contract), then the rooms below both.
file(RELATIVE_PATH INBOXCOUNTER_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" INBOXCOUNTER_PC_TO_PREFIX "${INBOXCOUNTER_PC_TO_PREFIX}")
set(INBOXCOUNTER_PC_LIBS "")
foreach(room imap4 sasl client mime tls_openssl tls net io core rtl)
  string(APPEND INBOXCOUNTER_PC_LIBS " -linboxcounter_${room}")
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/inboxcounter-imap4.pc.in
               ${PROJECT_BINARY_DIR}/inboxcounter-imap4.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/inboxcounter-imap4.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
