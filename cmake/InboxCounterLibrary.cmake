# inboxcounter_library(NAME DIR [FILES files...] [PUBLIC items...] [PRIVATE items...]
#                      [PRIVATE_HEADERS files...])
#
# Makes the library of one room: every .cpp file in DIR (relative to the calling list's folder)
# and, as its public header set HEADERS, every .h file there, kept in the source tree's layout.
# FILES names the .cpp and .h files of DIR (by file name) when the folder holds more than one
# library, as the TLS room's contract and its OpenSSL handler do; every other file is left out.
# PRIVATE_HEADERS names the .h files of DIR (by file name) that are the room's workings, not its
# contract: they go into the header set private_headers instead, which is neither installed nor in
# the API reference, and no public header may include them. In-tree users (tests, fuzz targets,
# benchmarks) still include them from the source tree. The target is inboxcounter_NAME;
# add_subdirectory users and installed-package users both call it InboxCounter::NAME. Static unless BUILD_SHARED_LIBS; position-independent code either way, so a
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

# inboxcounter_install_program(TARGET COMPONENT): installs the executable TARGET into bin/, in the
# install component COMPONENT (its Debian package, cmake/InboxCounterCPack.cmake), finding the
# project's shared libraries through INBOXCOUNTER_PROGRAM_RPATH. A static build's program links
# none of them and gets no run path (Debian's packages must not carry one).
function(inboxcounter_install_program target component)
  if(BUILD_SHARED_LIBS)
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "${INBOXCOUNTER_PROGRAM_RPATH}")
  endif()
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${component})
endfunction()

# Before 1.0 a minor release may change the ABI, so the SONAME carries the minor number too.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(INBOXCOUNTER_SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
else()
  set(INBOXCOUNTER_SOVERSION ${PROJECT_VERSION_MAJOR})
endif()

function(inboxcounter_library name dir)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "FILES;PUBLIC;PRIVATE;PRIVATE_HEADERS")
  set(target inboxcounter_${name})
  cmake_path(SET room_dir NORMALIZE "${CMAKE_CURRENT_SOURCE_DIR}/${dir}")
  string(REGEX REPLACE "/$" "" room_dir "${room_dir}")
  file(GLOB sources CONFIGURE_DEPENDS ${room_dir}/*.cpp)
  file(GLOB headers CONFIGURE_DEPENDS ${room_dir}/*.h)
  if(arg_FILES)
    set(named_sources "")
    set(named_headers "")
    foreach(file IN LISTS arg_FILES)
      set(file ${room_dir}/${file})
      if(file IN_LIST sources)
        list(APPEND named_sources ${file})
      elseif(file IN_LIST headers)
        list(APPEND named_headers ${file})
      else()
        message(FATAL_ERROR "inboxcounter_library(${name}): no file ${file}")
      endif()
    endforeach()
    set(sources ${named_sources})
    set(headers ${named_headers})
  endif()
  set(private_headers "")
  foreach(header IN LISTS arg_PRIVATE_HEADERS)
    set(header ${room_dir}/${header})
    if(NOT header IN_LIST headers)
      message(FATAL_ERROR "inboxcounter_library(${name}): no private header ${header}")
    endif()
    list(APPEND private_headers ${header})
    list(REMOVE_ITEM headers ${header})
  endforeach()
  add_library(${target} ${sources})
  add_library(InboxCounter::${name} ALIAS ${target})
  target_sources(${target} PUBLIC FILE_SET HEADERS BASE_DIRS ${PROJECT_SOURCE_DIR} FILES ${headers})
  if(private_headers)
    target_sources(${target} PRIVATE FILE_SET private_headers TYPE HEADERS
                   BASE_DIRS ${PROJECT_SOURCE_DIR} FILES ${private_headers})
  endif()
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
