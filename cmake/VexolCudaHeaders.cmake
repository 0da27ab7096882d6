# CUDA's and CUPTI's headers: all that libvexol needs of CUDA at build time
# (it links none of CUDA's libraries; they are found at run time).
#
# With a CUDA toolkit, its headers are used. Without one, they come from
# NVIDIA's pip packages in the build's Python environment (the Python
# package's build requirements, so `pip install .` needs no toolkit):
#   nvidia-cuda-runtime  cuda.h, cuda_runtime_api.h, cuda_occupancy.h
#   nvidia-cuda-crt      crt/host_defines.h, which the runtime's headers include
#   nvidia-cuda-cupti    cupti*.h
#   nvidia-nvtx          nvtx3/, whose injection interface vexol-run's library implements
# Either way the target vexol_cuda_headers carries them, and CUDA::toolkit
# exists (the pip headers stand in for it: the simulated stack and the
# injection library need only headers too).

include(${CMAKE_CURRENT_LIST_DIR}/VexolPipHeaders.cmake)

find_package(CUDAToolkit QUIET)

add_library(vexol_cuda_headers INTERFACE)
if(CUDAToolkit_FOUND)
  # The include directories only: CUDA::toolkit also names the toolkit's
  # library directory, which would end up in the library's run path.
  target_include_directories(vexol_cuda_headers SYSTEM INTERFACE ${CUDAToolkit_INCLUDE_DIRS})
  if(CUDAToolkit_CUPTI_INCLUDE_DIR)
    target_include_directories(vexol_cuda_headers SYSTEM INTERFACE ${CUDAToolkit_CUPTI_INCLUDE_DIR})
  endif()
  message(STATUS "CUDA headers: CUDA toolkit ${CUDAToolkit_VERSION} (${CUDAToolkit_INCLUDE_DIRS})")
  return()
endif()

# A directory cached by an earlier configure may be gone: pip builds in a
# fresh temporary environment each time, while the build directory is kept.
foreach(var VEXOL_CUDA_RUNTIME_INCLUDE_DIR VEXOL_CUDA_CRT_INCLUDE_DIR VEXOL_CUPTI_INCLUDE_DIR VEXOL_NVTX_INCLUDE_DIR)
  if(${var} AND NOT EXISTS "${${var}}")
    unset(${var} CACHE)
  endif()
endforeach()

set(_vexol_cuda_missing "")
foreach(entry
    "VEXOL_CUDA_RUNTIME_INCLUDE_DIR;nvidia-cuda-runtime;cuda_runtime_api.h"
    "VEXOL_CUDA_CRT_INCLUDE_DIR;nvidia-cuda-crt;crt/host_defines.h"
    "VEXOL_CUPTI_INCLUDE_DIR;nvidia-cuda-cupti;cupti.h"
    "VEXOL_NVTX_INCLUDE_DIR;nvidia-nvtx;nvtx3/nvToolsExt.h")
  list(GET entry 0 var)
  list(GET entry 1 distribution)
  list(GET entry 2 header)
  if(NOT ${var})
    vexol_pip_include_dirs(_vexol_hints ${distribution} ${header})
    find_path(${var} ${header} HINTS ${_vexol_hints} NO_DEFAULT_PATH
      DOC "Directory holding ${header} (pip package ${distribution})")
  endif()
  if(${var})
    target_include_directories(vexol_cuda_headers SYSTEM INTERFACE ${${var}})
  else()
    list(APPEND _vexol_cuda_missing ${distribution})
  endif()
endforeach()
if(_vexol_cuda_missing)
  list(JOIN _vexol_cuda_missing " " _vexol_cuda_missing)
  message(FATAL_ERROR
    "CUDA headers not found: there is no CUDA toolkit, and the pip packages "
    "${_vexol_cuda_missing} are not installed in the Python environment of the build "
    "(pip install builds them in; for a plain CMake build install them into .venv).")
endif()
message(STATUS "CUDA headers: pip packages (${VEXOL_CUDA_RUNTIME_INCLUDE_DIR})")

if(NOT TARGET CUDA::toolkit)
  add_library(CUDA::toolkit INTERFACE IMPORTED)
  target_link_libraries(CUDA::toolkit INTERFACE vexol_cuda_headers)
endif()
