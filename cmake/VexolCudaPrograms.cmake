# CUDA programs built by nvcc as any CUDA program is (the demo, test
# programs). vexol_enable_cuda_programs() enables the CUDA language in the
# calling directory and sets VEXOL_CUDA_PROGRAMS to TRUE, or to FALSE when
# there is no nvcc. Sanitizer builds hand the directory's host-compiler flags
# to nvcc through -Xcompiler, so the programs carry the runtime a sanitized
# libvexol loaded into them needs.
include(CheckLanguage)

macro(vexol_enable_cuda_programs)
  check_language(CUDA)
  if(NOT CMAKE_CUDA_COMPILER)
    set(VEXOL_CUDA_PROGRAMS FALSE)
  else()
    set(VEXOL_CUDA_PROGRAMS TRUE)
    if(CMAKE_CXX_COMPILER_LAUNCHER AND NOT CMAKE_CUDA_COMPILER_LAUNCHER)
      set(CMAKE_CUDA_COMPILER_LAUNCHER ${CMAKE_CXX_COMPILER_LAUNCHER})
    endif()
    enable_language(CUDA)
    get_directory_property(_vexol_cuda_options COMPILE_OPTIONS)
    set(_vexol_cuda_wrapped "")
    foreach(_vexol_opt ${_vexol_cuda_options})
      string(REPLACE "," "$<COMMA>" _vexol_opt "${_vexol_opt}")
      list(APPEND _vexol_cuda_wrapped
        "$<$<COMPILE_LANGUAGE:CUDA>:-Xcompiler=${_vexol_opt}>" "$<$<NOT:$<COMPILE_LANGUAGE:CUDA>>:${_vexol_opt}>")
    endforeach()
    set_property(DIRECTORY PROPERTY COMPILE_OPTIONS ${_vexol_cuda_wrapped})
  endif()
endmacro()

# add_vexol_cuda_program(TARGET SOURCE): an executable linked with the shared
# CUDA runtime (as nvcc links by default with -cudart shared), for sm_90.
function(add_vexol_cuda_program target source)
  add_executable(${target} ${source})
  set_target_properties(${target} PROPERTIES
    CUDA_ARCHITECTURES 90
    CUDA_RUNTIME_LIBRARY Shared
    CUDA_STANDARD 17)
endfunction()
