# Installs the build tree into a scratch prefix and checks what lands where:
#   cmake -DBUILD_DIR=... -DPREFIX=... -DWITH_CUBE=0|1 -DCXX=... [-DCXX_FLAGS=...] [-DGROFF=...]
#         -P check_install.cmake
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${status}")
endif()

include(GNUInstallDirs)
set(expected
  "${CMAKE_INSTALL_BINDIR}/Corvane"
  "${CMAKE_INSTALL_INCLUDEDIR}/mirelda.h"
  "${CMAKE_INSTALL_INCLUDEDIR}/corvane.h"
  "${CMAKE_INSTALL_MANDIR}/man1/Corvane.1")
if(WITH_CUBE)
  list(APPEND expected "${CMAKE_INSTALL_BINDIR}/corvane-cube"
                       "${CMAKE_INSTALL_MANDIR}/man1/corvane-cube.1")
endif()
foreach(f ${expected})
  if(NOT EXISTS "${PREFIX}/${f}")
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
foreach(library mirelda corvane)
  file(GLOB_RECURSE found "${PREFIX}/*/lib${library}.a")
  if(NOT found)
    message(FATAL_ERROR "not installed: lib${library}.a")
  endif()
endforeach()

# A program that knows only the installed header and library builds and runs.
file(GLOB_RECURSE core "${PREFIX}/*/libcorvane.a" "${PREFIX}/*/libcorvane_pool.a" "${PREFIX}/*/libcorvane_kernels.a")
separate_arguments(flags UNIX_COMMAND "${CXX_FLAGS}")
execute_process(
  COMMAND "${CXX}" -std=c++20 ${flags} -I "${PREFIX}/${CMAKE_INSTALL_INCLUDEDIR}"
          "${CMAKE_CURRENT_LIST_DIR}/use_core.cpp" ${core} -pthread -o "${PREFIX}/use_core"
  RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "a program on the installed core does not build: ${errors}")
endif()
execute_process(COMMAND "${PREFIX}/use_core" RESULT_VARIABLE status OUTPUT_VARIABLE out)
if(NOT status EQUAL 0 OR NOT out MATCHES "^[0-3]\n[0-3]\nrefused: at least 2 bands")
  message(FATAL_ERROR "the program on the installed core gave ${status}: ${out}")
endif()

# The installed programs run from there.
execute_process(COMMAND "${PREFIX}/${CMAKE_INSTALL_BINDIR}/Corvane" RESULT_VARIABLE status
                OUTPUT_VARIABLE usage)
if(NOT status EQUAL 0 OR NOT usage MATCHES "Usage: Corvane <method>")
  message(FATAL_ERROR "installed Corvane did not print its usage: ${status}")
endif()
if(WITH_CUBE)
  execute_process(COMMAND "${PREFIX}/${CMAKE_INSTALL_BINDIR}/corvane-cube" --help
                  RESULT_VARIABLE status OUTPUT_VARIABLE usage)
  if(NOT status EQUAL 0 OR NOT usage MATCHES "corvane-cube select")
    message(FATAL_ERROR "installed corvane-cube --help failed: ${status}")
  endif()
endif()

# The manual pages format without a warning.
if(GROFF)
  foreach(page Corvane corvane-cube)
    set(path "${PREFIX}/${CMAKE_INSTALL_MANDIR}/man1/${page}.1")
    if(EXISTS "${path}")
      execute_process(COMMAND "${GROFF}" -man -ww -z "${path}" RESULT_VARIABLE status
                      ERROR_VARIABLE warnings)
      if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
        message(FATAL_ERROR "${page}.1 does not format cleanly: ${warnings}")
      endif()
    endif()
  endforeach()
endif()
