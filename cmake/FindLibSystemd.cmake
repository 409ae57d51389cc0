# find_package(LibSystemd): sd-bus, the D-Bus library of libsystemd (Debian's libsystemd-dev), as
# the imported target LibSystemd::LibSystemd. Found by its header and library alone, without
# pkg-config, so that a machine with only the build tools finds it; installed beside the package
# files, where the package's configuration finds it again for the notification room.
find_path(LibSystemd_INCLUDE_DIR NAMES systemd/sd-bus.h)
find_library(LibSystemd_LIBRARY NAMES systemd)
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(LibSystemd REQUIRED_VARS LibSystemd_LIBRARY LibSystemd_INCLUDE_DIR
                                  REASON_FAILURE_MESSAGE "install libsystemd-dev (scripts/setup.sh)")
if(LibSystemd_FOUND AND NOT TARGET LibSystemd::LibSystemd)
  add_library(LibSystemd::LibSystemd UNKNOWN IMPORTED)
  set_target_properties(LibSystemd::LibSystemd PROPERTIES
    IMPORTED_LOCATION "${LibSystemd_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${LibSystemd_INCLUDE_DIR}")
endif()
mark_as_advanced(LibSystemd_INCLUDE_DIR LibSystemd_LIBRARY)
