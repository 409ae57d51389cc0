# What inbox-count brings beside the program, all in the install component "tool": its man pages
# (scdoc sources in dist/man, built to roff with the program), the completions for bash, zsh and
# fish (dist/completions), and the systemd user unit that watches the accounts file
# (dist/systemd); with the tests, their checks (tests/dist).

# The man pages are part of every build of inbox-count, so that no install lacks them: scdoc is
# required wherever the program is built (scripts/setup.sh installs it).
find_program(ID_SCDOC scdoc)
if(NOT ID_SCDOC)
  message(FATAL_ERROR "scdoc not found: inbox-count's man pages are built with it "
                      "(bash scripts/setup.sh window installs it)")
endif()

# Debian's zsh looks in share/zsh/vendor-completions rather than share/zsh/site-functions; a
# package for /usr sets this to that folder.
set(ID_ZSH_COMPLETION_DIR "${CMAKE_INSTALL_DATADIR}/zsh/site-functions" CACHE STRING
    "Where zsh's completion function for inbox-count is installed, under the prefix")

set(dist_source ${PROJECT_SOURCE_DIR}/dist)
set(dist_binary ${PROJECT_BINARY_DIR}/dist)

# inboxcounter_man_page(PAGE SECTION): PAGE.SECTION.scd, with the project's version in its
# header, built to roff and installed gzip'd into share/man/manSECTION.
function(inboxcounter_man_page page section)
  set(source ${dist_source}/man/${page}.${section}.scd)
  set(configured ${dist_binary}/man/${page}.${section}.scd)
  set(roff ${dist_binary}/man/${page}.${section})
  configure_file(${source} ${configured} @ONLY)
  add_custom_command(OUTPUT ${roff} ${roff}.gz
                     COMMAND ${CMAKE_COMMAND} -DSCDOC=${ID_SCDOC} -DINPUT=${configured}
                             -DOUTPUT=${roff} -P ${PROJECT_SOURCE_DIR}/cmake/InboxCounterScdoc.cmake
                     DEPENDS ${configured} ${PROJECT_SOURCE_DIR}/cmake/InboxCounterScdoc.cmake
                     COMMENT "Building the man page ${page}(${section})")
  set_property(GLOBAL APPEND PROPERTY INBOXCOUNTER_MAN_PAGES ${roff} ${roff}.gz)
  install(FILES ${roff}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT tool)
endfunction()

inboxcounter_man_page(inbox-count 1)
inboxcounter_man_page(inbox-count.toml 5)
get_property(man_pages GLOBAL PROPERTY INBOXCOUNTER_MAN_PAGES)
add_custom_target(inbox-count-man ALL DEPENDS ${man_pages})
# Built with the program, so that a build of --target inbox-count installs whole.
add_dependencies(inbox-count inbox-count-man)

install(FILES ${dist_source}/completions/inbox-count.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME inbox-count
        COMPONENT tool)
install(FILES ${dist_source}/completions/_inbox-count DESTINATION ${ID_ZSH_COMPLETION_DIR}
        COMPONENT tool)
install(FILES ${dist_source}/completions/inbox-count.fish
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d COMPONENT tool)

# The unit starts the program by its installed path, which is known only at install time: a
# package's prefix (or cmake --install --prefix) replaces the configured one.
if(IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}")
  set(unit_program "${CMAKE_INSTALL_BINDIR}/inbox-count")
else()
  set(unit_program "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/inbox-count")
endif()
install(CODE "
  set(INBOX_COUNT_PROGRAM \"${unit_program}\")
  configure_file(\"${dist_source}/systemd/inbox-count.service.in\"
                 \"${dist_binary}/systemd/inbox-count.service\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/user\" TYPE FILE
       FILES \"${dist_binary}/systemd/inbox-count.service\")"
        COMPONENT tool)

# The checks of the installed files: a prefix of their own with the tool component in it
# (dist.install), then the unit, the man pages, each shell's completion and the options they
# list against --help.
if(ID_BUILD_TESTS)
  set(dist_check bash ${PROJECT_SOURCE_DIR}/tests/dist/check.sh)
  set(dist_work ${PROJECT_BINARY_DIR}/tests/dist)
  set(dist_program $<TARGET_FILE:inbox-count>)
  foreach(check install unit man bash zsh fish options)
    add_test(NAME dist.${check}
             COMMAND ${dist_check} ${check} ${dist_work} ${PROJECT_BINARY_DIR} ${dist_program})
    set_tests_properties(dist.${check} PROPERTIES LABELS dist TIMEOUT 120 SKIP_RETURN_CODE 77)
    if(check STREQUAL "install")
      set_tests_properties(dist.${check} PROPERTIES FIXTURES_SETUP dist_prefix)
    else()
      set_tests_properties(dist.${check} PROPERTIES FIXTURES_REQUIRED dist_prefix)
    endif()
  endforeach()
endif()
