# NVML's header. Only the header is needed: libvexol opens the management
# library at run time and never links it.
#
# It comes from NVIDIA's pip package nvidia-nvml-dev (a build requirement of
# the Python package, so `pip install .` has it in its build environment;
# scripts/install-deps.sh installs it into .venv) or from a CUDA toolkit that
# ships nvml.h (cmake/VexolPipHeaders.cmake says how the package is found).

# A path cached by an earlier configure may be gone: pip builds in a fresh
# temporary environment each time, while the build directory is kept.
if(VEXOL_NVML_INCLUDE_DIR AND NOT EXISTS "${VEXOL_NVML_INCLUDE_DIR}/nvml.h")
  unset(VEXOL_NVML_INCLUDE_DIR CACHE)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/VexolPipHeaders.cmake)

if(NOT VEXOL_NVML_INCLUDE_DIR)
  vexol_pip_include_dirs(_vexol_nvml_hints nvidia-nvml-dev nvml.h)
  find_path(VEXOL_NVML_INCLUDE_DIR nvml.h
    HINTS ${_vexol_nvml_hints} ${CUDAToolkit_INCLUDE_DIRS}
    DOC "Directory holding NVML's nvml.h")
endif()
if(NOT VEXOL_NVML_INCLUDE_DIR)
  message(FATAL_ERROR
    "nvml.h not found: install the pip package nvidia-nvml-dev into the Python "
    "environment you build with (scripts/install-deps.sh puts it into .venv) or "
    "pass -DVEXOL_NVML_INCLUDE_DIR=<directory holding nvml.h>.")
endif()
message(STATUS "NVML header: ${VEXOL_NVML_INCLUDE_DIR}/nvml.h")
