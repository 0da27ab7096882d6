# Headers from NVIDIA's pip packages (nvidia-nvml-dev, nvidia-cuda-runtime,
# nvidia-cuda-cupti, nvidia-cuda-crt), for builds that have no CUDA toolkit
# or whose toolkit lacks a header.
#
# A package is looked up through the interpreters a build may run with: the
# one CMake was given (scikit-build-core passes its own, whose import path
# includes pip's build environment), the active virtual environment, the
# project's .venv and the python3 on PATH. The packages have moved their
# include directories between releases, so the interpreter is asked where the
# file is rather than a path being guessed.

# vexol_pip_include_dirs(OUT DISTRIBUTION HEADER): the include directories
# (those holding HEADER, a path such as "crt/host_defines.h") that the
# installed distribution DISTRIBUTION carries, one per interpreter that has it.
function(vexol_pip_include_dirs out distribution header)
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
import importlib.metadata as m, sys
dist, header = sys.argv[1], sys.argv[2]
try:
    files = m.files(dist) or ()
except m.PackageNotFoundError:
    files = ()
for f in files:
    if f.as_posix().endswith("/" + header):
        path = f.locate().resolve()
        for _ in header.split("/"):
            path = path.parent
        print(path, end="")
        break
]=])
  set(dirs "")
  foreach(python IN LISTS candidates)
    if(NOT EXISTS "${python}")
      continue()
    endif()
    execute_process(COMMAND "${python}" -c "${locate}" "${distribution}" "${header}"
      OUTPUT_VARIABLE dir RESULT_VARIABLE status ERROR_QUIET)
    if(status EQUAL 0 AND dir)
      list(APPEND dirs "${dir}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES dirs)
  set(${out} ${dirs} PARENT_SCOPE)
endfunction()
