# The CPython 3.12 frame layout the call-stack capture reads Python frames
# with (core/python_frames.cpp), generated at configure time from the
# interpreter's own headers: VEXOL_PYTHON312_INCLUDE_DIR, else the
# interpreter a wheel is built for, else pyenv's newest 3.12
# (internal/pycore_frame.h is not installed by every distribution). Without them the library is
# built without Python frames. libvexol never links libpython: it finds the
# interpreter of the process it runs in.
option(VEXOL_WITH_PYTHON_FRAMES "Put Python frames into the call stacks of CUDA calls made from Python" ON)
set(VEXOL_PYTHON312_INCLUDE_DIR "" CACHE PATH "CPython 3.12's include directory (with internal/pycore_frame.h); found under pyenv when empty")

set(VEXOL_HAVE_PYTHON_FRAME_LAYOUT OFF)
set(VEXOL_PYTHON_FRAME_LAYOUT_DIR ${CMAKE_BINARY_DIR}/generated)
if(VEXOL_WITH_PYTHON_FRAMES)
  set(vexol_py_include ${VEXOL_PYTHON312_INCLUDE_DIR})
  # The interpreter a wheel is built for (scikit-build-core names it), when
  # its headers include the internal ones.
  foreach(vexol_py_exe ${Python_EXECUTABLE} ${Python3_EXECUTABLE})
    if(NOT vexol_py_include)
      execute_process(COMMAND ${vexol_py_exe} -c "import sys, sysconfig; sys.version_info[:2] == (3, 12) and print(sysconfig.get_paths()['include'])"
                      OUTPUT_VARIABLE vexol_py_exe_include OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      if(vexol_py_exe_include AND EXISTS ${vexol_py_exe_include}/internal/pycore_frame.h)
        set(vexol_py_include ${vexol_py_exe_include})
      endif()
    endif()
  endforeach()
  if(NOT vexol_py_include)
    find_program(VEXOL_PYENV pyenv)
    set(vexol_pyenv_root $ENV{PYENV_ROOT})
    if(NOT vexol_pyenv_root AND VEXOL_PYENV)
      execute_process(COMMAND ${VEXOL_PYENV} root OUTPUT_VARIABLE vexol_pyenv_root
                      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    endif()
    if(vexol_pyenv_root)
      file(GLOB vexol_py_candidates ${vexol_pyenv_root}/versions/3.12*/include/python3.12/internal/pycore_frame.h)
      list(SORT vexol_py_candidates COMPARE NATURAL)
      list(POP_BACK vexol_py_candidates vexol_py_frame_header)
      if(vexol_py_frame_header)
        get_filename_component(vexol_py_include ${vexol_py_frame_header} DIRECTORY)
        get_filename_component(vexol_py_include ${vexol_py_include} DIRECTORY)
      endif()
    endif()
  endif()
  if(vexol_py_include AND EXISTS ${vexol_py_include}/internal/pycore_frame.h)
    try_run(vexol_py_layout_run vexol_py_layout_compiled
      SOURCES ${PROJECT_SOURCE_DIR}/cmake/python_frame_layout.c
      CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${vexol_py_include}"
      COMPILE_OUTPUT_VARIABLE vexol_py_layout_compile_out
      RUN_OUTPUT_VARIABLE vexol_py_layout)
    if(vexol_py_layout_compiled AND vexol_py_layout_run EQUAL 0)
      file(CONFIGURE OUTPUT ${VEXOL_PYTHON_FRAME_LAYOUT_DIR}/core/python_frame_layout.h
           CONTENT "${vexol_py_layout}" @ONLY)
      set(VEXOL_HAVE_PYTHON_FRAME_LAYOUT ON)
      set(VEXOL_PYTHON312_INCLUDE ${vexol_py_include})
      message(STATUS "Python frames in call stacks: CPython layout from ${vexol_py_include}")
      # The benchmark and the tests that embed this interpreter link it
      # (libvexol never does).
      find_library(VEXOL_LIBPYTHON312 python3.12 PATHS ${vexol_py_include}/../../lib NO_DEFAULT_PATH)
    endif()
  endif()
  if(NOT VEXOL_HAVE_PYTHON_FRAME_LAYOUT)
    message(STATUS "Python frames in call stacks: off (no CPython 3.12 headers with internal/pycore_frame.h; set VEXOL_PYTHON312_INCLUDE_DIR)")
  endif()
endif()
