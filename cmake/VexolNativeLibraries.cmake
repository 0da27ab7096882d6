# The optional native libraries libvexol is faster with, each with a fallback
# that needs nothing beyond the C library and zlib. Both are private
# dependencies: nothing in the public headers or the installed package refers
# to them. The target vexol_native_libraries carries what was found, with
# VEXOL_HAVE_LIBUNWIND / VEXOL_HAVE_ISAL defined for the sources.
#
#   libunwind (Debian: libunwind-dev)  call stacks on the launch path, an order
#                                      of magnitude cheaper than glibc's backtrace
#   ISA-L     (Debian: libisal-dev)    igzip compresses the rotated files several
#                                      times faster than zlib (bench/gzip_codec_bench.cpp),
#                                      and vexol-report's native reader inflates with it
#
# -DVEXOL_WITH_LIBUNWIND=OFF / -DVEXOL_WITH_ISAL=OFF build the fallback even
# where the library is installed.

option(VEXOL_WITH_LIBUNWIND "Capture call stacks with libunwind when it is installed" ON)
option(VEXOL_WITH_ISAL "Compress rotated logs with ISA-L when it is installed" ON)

find_package(PkgConfig QUIET)
add_library(vexol_native_libraries INTERFACE)

set(VEXOL_HAVE_LIBUNWIND FALSE)
if(VEXOL_WITH_LIBUNWIND)
  if(PkgConfig_FOUND)
    pkg_check_modules(LIBUNWIND QUIET IMPORTED_TARGET libunwind)
  endif()
  if(TARGET PkgConfig::LIBUNWIND)
    target_link_libraries(vexol_native_libraries INTERFACE PkgConfig::LIBUNWIND)
    set(VEXOL_HAVE_LIBUNWIND TRUE)
  else()
    find_path(VEXOL_UNWIND_INCLUDE libunwind.h)
    find_library(VEXOL_UNWIND_LIB NAMES unwind)
    if(VEXOL_UNWIND_INCLUDE AND VEXOL_UNWIND_LIB)
      target_include_directories(vexol_native_libraries INTERFACE ${VEXOL_UNWIND_INCLUDE})
      target_link_libraries(vexol_native_libraries INTERFACE ${VEXOL_UNWIND_LIB})
      set(VEXOL_HAVE_LIBUNWIND TRUE)
    endif()
  endif()
endif()
if(VEXOL_HAVE_LIBUNWIND)
  target_compile_definitions(vexol_native_libraries INTERFACE VEXOL_HAVE_LIBUNWIND=1)
else()
  message(STATUS "libunwind not used: call stacks come from glibc's backtrace (install libunwind-dev for the faster capture)")
endif()

# vexol_isal: ISA-L alone, for vexol-report's reader too.
add_library(vexol_isal INTERFACE)
set(VEXOL_HAVE_ISAL FALSE)
if(VEXOL_WITH_ISAL)
  if(PkgConfig_FOUND)
    pkg_check_modules(ISAL QUIET IMPORTED_TARGET libisal)
  endif()
  if(TARGET PkgConfig::ISAL)
    target_link_libraries(vexol_isal INTERFACE PkgConfig::ISAL)
    set(VEXOL_HAVE_ISAL TRUE)
  else()
    find_path(VEXOL_ISAL_INCLUDE isa-l/igzip_lib.h)
    find_library(VEXOL_ISAL_LIB NAMES isal)
    if(VEXOL_ISAL_INCLUDE AND VEXOL_ISAL_LIB)
      target_include_directories(vexol_isal INTERFACE ${VEXOL_ISAL_INCLUDE})
      target_link_libraries(vexol_isal INTERFACE ${VEXOL_ISAL_LIB})
      set(VEXOL_HAVE_ISAL TRUE)
    endif()
  endif()
endif()
if(VEXOL_HAVE_ISAL)
  target_compile_definitions(vexol_isal INTERFACE VEXOL_HAVE_ISAL=1)
  target_link_libraries(vexol_native_libraries INTERFACE vexol_isal)
else()
  message(STATUS "ISA-L not used: rotated logs are compressed with zlib and vexol-report reads without its native reader (install libisal-dev for both)")
endif()
