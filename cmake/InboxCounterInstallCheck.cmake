# Before anything is installed, every program and library that the install rules copy from the
# build must be there: a build of one target (cmake --build build --target Inbox) would otherwise
# stop halfway through the copy with "file INSTALL cannot find". The check names what is missing
# and the command that builds it, and installs nothing.
#
# inboxcounter_install_check_first(): before the first install rule (it runs first).
# inboxcounter_install_check_targets(TARGET...): after the targets are defined, the ones that are
# installed.

function(inboxcounter_install_check_first)
  install(CODE "include(\"${PROJECT_BINARY_DIR}/InboxCounterInstallCheck-\${CMAKE_INSTALL_CONFIG_NAME}.cmake\" OPTIONAL)"
          ALL_COMPONENTS)
endfunction()

function(inboxcounter_install_check_targets)
  set(files)
  foreach(target IN LISTS ARGN)
    # Quoted, so that a folder name with a blank stays one item.
    list(APPEND files "\"$<TARGET_FILE:${target}>\"")
  endforeach()
  list(JOIN files " " files)
  set(build_command "cmake --build ${PROJECT_BINARY_DIR}")
  string(CONFIGURE [[
set(missing)
foreach(file IN ITEMS @files@)
  if(NOT EXISTS "${file}")
    list(APPEND missing "${file}")
  endif()
endforeach()
if(missing)
  list(JOIN missing "\n  " shown)
  message(FATAL_ERROR "Not built yet, so nothing was installed:\n  ${shown}\n"
          "Build everything the configuration installs first: @build_command@\n"
          "(a build with --target builds that target alone).")
endif()
]] content @ONLY)
  file(GENERATE OUTPUT "${PROJECT_BINARY_DIR}/InboxCounterInstallCheck-$<CONFIG>.cmake"
       CONTENT "${content}")
endfunction()
