# NVML's header. The toolkit here ships none; scripts/install-deps.sh installs
# NVIDIA's nvidia-nvml-dev package into .venv, and a toolkit that has nvml.h
# serves as well. Only the header is needed: libvexol opens the management
# library at run time and never links it.
file(GLOB _vexol_nvml_hints
  ${PROJECT_SOURCE_DIR}/.venv/lib/python3*/site-packages/nvidia/*/include
  ${PROJECT_SOURCE_DIR}/.venv/lib/python3*/site-packages/nvidia/nvml/include)
find_path(VEXOL_NVML_INCLUDE_DIR nvml.h
  HINTS ${_vexol_nvml_hints} ${CUDAToolkit_INCLUDE_DIRS}
  DOC "Directory holding NVML's nvml.h")
if(NOT VEXOL_NVML_INCLUDE_DIR)
  message(FATAL_ERROR
    "nvml.h not found. Run scripts/install-deps.sh (it installs the pip package "
    "nvidia-nvml-dev into .venv), or pass -DVEXOL_NVML_INCLUDE_DIR=<dir with nvml.h>.")
endif()
message(STATUS "NVML header: ${VEXOL_NVML_INCLUDE_DIR}/nvml.h")
