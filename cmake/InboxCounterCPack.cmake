# The Debian packages, made by cpack -G DEB in a build folder (scripts/package.sh configures,
# builds and packs one): one package per install component.
#
#   inbox-count            COMPONENT tool    the command-line counter, its man pages, completions
#                                            and systemd user unit
#   inbox-counter-window   COMPONENT window  the window Inbox, its desktop entry and icon
#   libinboxcounter-dev    COMPONENT dev     the headers, the libraries, the CMake package and
#                                            the pkg-config module
#
# The programs' run-time dependencies come from dpkg-shlibdeps. The packages install under /usr
# whatever the build's prefix; configured for /usr (as scripts/package.sh does), the libraries
# go to Debian's multiarch folder. They are meant to be made from a static build: a shared
# build's programs would need the project's own libraries, which no package here carries as a
# run-time library. Each package gets the copyright file and the Debian changelog that Debian's
# policy asks for, in usr/share/doc/PACKAGE/; those two are installed only by cpack (and by
# cmake --install --component), never by a plain cmake --install.

set(ID_PACKAGE_MAINTAINER
    "Inbox Counter maintainers <maintainers@users.noreply.c-seed-c57d0e69.example>"
    CACHE STRING "Maintainer field of the Debian packages: a name and an address")
set(ID_PACKAGE_HOMEPAGE "https://c-seed-c57d0e69.example/inbox-counter"
    CACHE STRING "Homepage field of the Debian packages")

set(INBOXCOUNTER_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)

# The Debian revision is the one of the changelog's newest entry, whose upstream version must be
# the project's, so that a new version is packed only once the changelog says what changed: a
# warning here, a failure of the test package.deb.
file(STRINGS ${INBOXCOUNTER_PACKAGING_DIR}/changelog changelog_top LIMIT_COUNT 1)
if(NOT changelog_top MATCHES "^[a-z0-9.+-]+ \\(([0-9.]+)-([0-9A-Za-z.+~]+)\\) ")
  message(FATAL_ERROR "${INBOXCOUNTER_PACKAGING_DIR}/changelog: its first line names no "
                      "version UPSTREAM-REVISION: ${changelog_top}")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(WARNING "${INBOXCOUNTER_PACKAGING_DIR}/changelog: the newest entry is for "
                  "${CMAKE_MATCH_1}, the project is ${PROJECT_VERSION}; the packages need an "
                  "entry for this version")
endif()
set(INBOXCOUNTER_DEBIAN_REVISION ${CMAKE_MATCH_2})

# usr/share/doc/PACKAGE/changelog.Debian.gz, compressed as dpkg's tools do it (-9n: no name,
# no time stamp, so the same changelog always gives the same bytes).
find_program(INBOXCOUNTER_GZIP gzip REQUIRED)
set(changelog_gz ${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz)
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/packaging)
execute_process(COMMAND ${INBOXCOUNTER_GZIP} -9nc ${INBOXCOUNTER_PACKAGING_DIR}/changelog
                OUTPUT_FILE ${changelog_gz} RESULT_VARIABLE gzip_status)
if(NOT gzip_status EQUAL 0)
  message(FATAL_ERROR "gzip could not compress ${INBOXCOUNTER_PACKAGING_DIR}/changelog")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${INBOXCOUNTER_PACKAGING_DIR}/changelog)

# inboxcounter_package(COMPONENT NAME SECTION): the Debian package NAME of the install component
# COMPONENT, described by packaging/NAME.description (the synopsis on the first line, then the
# long description, wrapped at 80 columns as Debian's tools show it), with its documents.
function(inboxcounter_package component name section)
  string(TOUPPER ${component} upper)
  set(description_file ${INBOXCOUNTER_PACKAGING_DIR}/${name}.description)
  file(READ ${description_file} description)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${description_file})
  set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${name} PARENT_SCOPE)
  set(CPACK_DEBIAN_${upper}_PACKAGE_SECTION ${section} PARENT_SCOPE)
  set(CPACK_DEBIAN_${upper}_DESCRIPTION "${description}" PARENT_SCOPE)
  install(FILES ${INBOXCOUNTER_PACKAGING_DIR}/copyright ${changelog_gz}
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${name}
          COMPONENT ${component} EXCLUDE_FROM_ALL)
endfunction()

inboxcounter_package(tool inbox-count mail)
inboxcounter_package(window inbox-counter-window mail)
inboxcounter_package(dev libinboxcounter-dev libdevel)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME inbox-counter)
set(CPACK_PACKAGE_VENDOR "Inbox Counter")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/InboxCounterCPackOptions.cmake)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/InboxCounterCPackStage.cmake)
set(CPACK_PACKAGE_CONTACT "${ID_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL tool window dev)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${INBOXCOUNTER_DEBIAN_REVISION})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ID_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${ID_PACKAGE_HOMEPAGE}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# What a program built against the development package needs besides it: the headers and the
# link files of OpenSSL and sd-bus, which the CMake package finds again. dpkg-shlibdeps sees only
# the libraries a binary of the package links, and the package holds no such binary.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libssl-dev (>= 3), libsystemd-dev")
include(CPack)
