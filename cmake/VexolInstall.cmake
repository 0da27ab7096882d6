# Install rules and the CMake package: after `cmake --install`, consumers use
#   find_package(vexol CONFIG REQUIRED)
#   target_link_libraries(app PRIVATE vexol::vexol)   # and vexol::sim for the simulated GPU
# and include <vexol/vexol.h> (and <vexol/sim.h>). Only the public headers are installed:
# include/vexol, and the two internal headers <vexol/sim.h> reaches (the simulated device
# and the platform seam it implements), which keep their source layout below include/vexol,
# on the installed target's include path.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VEXOL_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/vexol)

install(TARGETS vexol vexol_sim EXPORT vexolTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(DIRECTORY include/vexol DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")
install(FILES sim/device/simulated_device.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vexol/sim/device)
install(FILES backends/nvidia/platform/gpu_platform.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vexol/backends/nvidia/platform)

install(EXPORT vexolTargets
  NAMESPACE vexol::
  DESTINATION ${VEXOL_INSTALL_CMAKEDIR}
  FILE vexolTargets.cmake)

configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/vexolConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/vexolConfig.cmake
  INSTALL_DESTINATION ${VEXOL_INSTALL_CMAKEDIR})
write_basic_package_version_file(
  ${CMAKE_CURRENT_BINARY_DIR}/vexolConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/vexolConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/vexolConfigVersion.cmake
  DESTINATION ${VEXOL_INSTALL_CMAKEDIR})

# --- The simulated CUDA stack -----------------------------------------------
# Its libraries (the process-wide device and the replacements with the real
# sonames) go into their own directory, lib/vexol/sim, which only the
# vexol-sim command puts on the library search path; nothing else in the
# prefix links against them.
get_property(VEXOL_SIM_STACK_INSTALL_TARGETS GLOBAL PROPERTY VEXOL_SIM_STACK_TARGETS)
foreach(target vexol_sim_process vexol_sim_cudart vexol_sim_nvml)
  if(TARGET ${target})
    list(PREPEND VEXOL_SIM_STACK_INSTALL_TARGETS ${target})
  endif()
endforeach()
list(REMOVE_DUPLICATES VEXOL_SIM_STACK_INSTALL_TARGETS)
if(VEXOL_SIM_STACK_INSTALL_TARGETS)
  install(TARGETS ${VEXOL_SIM_STACK_INSTALL_TARGETS}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/vexol/sim)
endif()
install(PROGRAMS ${PROJECT_BINARY_DIR}/sim/tools/install/vexol-sim
  DESTINATION ${CMAKE_INSTALL_BINDIR})
