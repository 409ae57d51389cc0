# inboxcounter_library(NAME DIR [PUBLIC items...] [PRIVATE items...])
#
# Makes the library of one room: every .cpp file in DIR (relative to the calling list's folder)
# and, as its public header set, every .h file there, kept in the source tree's layout. The target
# is inboxcounter_NAME; add_subdirectory users and installed-package users both call it
# InboxCounter::NAME. Static unless BUILD_SHARED_LIBS; position-independent code either way, so a
# static build can go into a consumer's shared object. Installed shared libraries find the ones
# they use beside themselves, wherever the prefix is.

# The run path of an installed program: the installed library folder, relative to the program's
# folder (bin/ -> lib/), so that a prefix copied or moved as a whole still starts.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(INBOXCOUNTER_PROGRAM_RPATH "${CMAKE_INSTALL_LIBDIR}")
else()
  file(RELATIVE_PATH bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
  set(INBOXCOUNTER_PROGRAM_RPATH "$ORIGIN/${bin_to_lib}")
  unset(bin_to_lib)
endif()

# inboxcounter_install_program(TARGET): installs the executable TARGET into bin/, finding the
# project's shared libraries through INBOXCOUNTER_PROGRAM_RPATH.
function(inboxcounter_install_program target)
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "${INBOXCOUNTER_PROGRAM_RPATH}")
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()

# Before 1.0 a minor release may change the ABI, so the SONAME carries the minor number too.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(INBOXCOUNTER_SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
else()
  set(INBOXCOUNTER_SOVERSION ${PROJECT_VERSION_MAJOR})
endif()

function(inboxcounter_library name dir)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "PUBLIC;PRIVATE")
  set(target inboxcounter_${name})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
  file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.h)
  add_library(${target} ${sources})
  add_library(InboxCounter::${name} ALIAS ${target})
  target_sources(${target} PUBLIC FILE_SET HEADERS BASE_DIRS ${PROJECT_SOURCE_DIR} FILES ${headers})
  target_compile_features(${target} PUBLIC cxx_std_20)
  target_link_libraries(${target} PUBLIC ${arg_PUBLIC} PRIVATE ${arg_PRIVATE})
  set_target_properties(${target} PROPERTIES
    EXPORT_NAME ${name}
    POSITION_INDEPENDENT_CODE ON
    VERSION ${PROJECT_VERSION}
    SOVERSION ${INBOXCOUNTER_SOVERSION}
    INSTALL_RPATH "$ORIGIN")
  set_property(GLOBAL APPEND PROPERTY INBOXCOUNTER_LIBRARIES ${target})
endfunction()
