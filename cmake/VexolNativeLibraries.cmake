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

# vexol_find_native(TARGET ENABLED PKG_MODULE HEADER LIBRARY): links TARGET
# with the library (pkg-config's module, else the header and library found by
# name) when ENABLED; VEXOL_NATIVE_FOUND says whether it was.
function(vexol_find_native target enabled module header library)
  set(found FALSE)
  if(${enabled})
    if(PkgConfig_FOUND)
      pkg_check_modules(VEXOL_PC_${library} QUIET IMPORTED_TARGET ${module})
    endif()
    if(TARGET PkgConfig::VEXOL_PC_${library})
      target_link_libraries(${target} INTERFACE PkgConfig::VEXOL_PC_${library})
      set(found TRUE)
    else()
      find_path(VEXOL_${library}_INCLUDE ${header})
      find_library(VEXOL_${library}_LIB NAMES ${library})
      if(VEXOL_${library}_INCLUDE AND VEXOL_${library}_LIB)
        target_include_directories(${target} INTERFACE ${VEXOL_${library}_INCLUDE})
        target_link_libraries(${target} INTERFACE ${VEXOL_${library}_LIB})
        set(found TRUE)
      endif()
    endif()
  endif()
  set(VEXOL_NATIVE_FOUND ${found} PARENT_SCOPE)
endfunction()

add_library(vexol_native_libraries INTERFACE)
vexol_find_native(vexol_native_libraries VEXOL_WITH_LIBUNWIND libunwind libunwind.h unwind)
set(VEXOL_HAVE_LIBUNWIND ${VEXOL_NATIVE_FOUND})
if(VEXOL_HAVE_LIBUNWIND)
  target_compile_definitions(vexol_native_libraries INTERFACE VEXOL_HAVE_LIBUNWIND=1)
else()
  message(STATUS "libunwind not used: call stacks come from glibc's backtrace (install libunwind-dev for the faster capture)")
endif()

# vexol_isal: ISA-L alone, for vexol-report's reader too.
add_library(vexol_isal INTERFACE)
vexol_find_native(vexol_isal VEXOL_WITH_ISAL libisal isa-l/igzip_lib.h isal)
set(VEXOL_HAVE_ISAL ${VEXOL_NATIVE_FOUND})
if(VEXOL_HAVE_ISAL)
  target_compile_definitions(vexol_isal INTERFACE VEXOL_HAVE_ISAL=1)
  target_link_libraries(vexol_native_libraries INTERFACE vexol_isal)
else()
  message(STATUS "ISA-L not used: rotated logs are compressed with zlib and vexol-report reads without its native reader (install libisal-dev for both)")
endif()
