# NVML's header. Only the header is needed: libvexol opens the management
# library at run time and never links it.
#
# It comes from NVIDIA's pip package nvidia-nvml-dev (a build requirement of
# the Python package, so `pip install .` has it in its build environment;
# scripts/install-deps.sh installs it into .venv) or from a CUDA toolkit that
# ships nvml.h. The package is looked up through the interpreters a build may
# run with: the one CMake was given (scikit-build-core passes its own, whose
# import path includes pip's build environment), the active virtual
# environment, the project's .venv and the python3 on PATH. The package has
# moved its include directory between releases, so the interpreter is asked
# where the file is rather than a path being guessed.

# A path cached by an earlier configure may be gone: pip builds in a fresh
# temporary environment each time, while the build directory is kept.
if(VEXOL_NVML_INCLUDE_DIR AND NOT EXISTS "${VEXOL_NVML_INCLUDE_DIR}/nvml.h")
  unset(VEXOL_NVML_INCLUDE_DIR CACHE)
endif()

function(_vexol_nvml_from_python out)
  set(candidates ${Python_EXECUTABLE} ${Python3_EXECUTABLE})
  if(DEFINED ENV{VIRTUAL_ENV})
    list(APPEND candidates "$ENV{VIRTUAL_ENV}/bin/python")
  endif()
  list(APPEND candidates "${PROJECT_SOURCE_DIR}/.venv/bin/python")
  find_program(_vexol_path_python NAMES python3 python NO_CACHE)
  if(_vexol_path_python)
    list(APPEND candidates "${_vexol_path_python}")
  endif()
  set(locate [=[
import importlib.metadata as m
for f in m.files("nvidia-nvml-dev") or ():
    if f.name == "nvml.h":
        print(f.locate().parent.resolve(), end="")
        break
]=])
  set(dirs "")
  foreach(python IN LISTS candidates)
    if(NOT EXISTS "${python}")
      continue()
    endif()
    execute_process(COMMAND "${python}" -c "${locate}"
      OUTPUT_VARIABLE dir RESULT_VARIABLE status ERROR_QUIET)
    if(status EQUAL 0 AND dir)
      list(APPEND dirs "${dir}")
    endif()
  endforeach()
  set(${out} ${dirs} PARENT_SCOPE)
endfunction()

if(NOT VEXOL_NVML_INCLUDE_DIR)
  _vexol_nvml_from_python(_vexol_nvml_hints)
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
