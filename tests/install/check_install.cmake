# Installs the build tree into a scratch prefix and checks what lands where:
#   cmake -DBUILD_DIR=... -DPREFIX=... -DWITH_CUBE=0|1 -DCXX=... [-DCXX_FLAGS=...] [-DGROFF=...]
#         [-DPKG_CONFIG=...] -P check_install.cmake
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
  "${CMAKE_INSTALL_INCLUDEDIR}/corvane_run.h"
  "${CMAKE_INSTALL_LIBDIR}/pkgconfig/corvane.pc"
  "${CMAKE_INSTALL_LIBDIR}/cmake/Corvane/CorvaneConfig.cmake"
  "${CMAKE_INSTALL_MANDIR}/man1/Corvane.1"
  "${CMAKE_INSTALL_DATADIR}/qgis/python/plugins/corvane_qgis/metadata.txt"
  "${CMAKE_INSTALL_DATADIR}/qgis/python/plugins/corvane_qgis/algorithms.py")
if(WITH_CUBE)
  list(APPEND expected "${CMAKE_INSTALL_BINDIR}/corvane-cube"
                       "${CMAKE_INSTALL_MANDIR}/man1/corvane-cube.1")
endif()
foreach(f ${expected})
  if(NOT EXISTS "${PREFIX}/${f}")
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
foreach(library mirelda corvane corvane_run corvane_pool corvane_kernels)
  file(GLOB_RECURSE found "${PREFIX}/*/lib${library}.a")
  if(NOT found)
    message(FATAL_ERROR "not installed: lib${library}.a")
  endif()
endforeach()

# Programs that know only what is installed build and run: the core's, with
# the pkg-config line the README gives, and the run's both with it and
# through find_package(Corvane).
separate_arguments(flags UNIX_COMMAND "${CXX_FLAGS}")
if(NOT PKG_CONFIG)
  message(FATAL_ERROR "no pkg-config to build against the installed library (Debian: pkgconf)")
endif()
set(ENV{PKG_CONFIG_PATH} "${PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig")
execute_process(COMMAND "${PKG_CONFIG}" --cflags --libs corvane OUTPUT_VARIABLE pc_flags
                RESULT_VARIABLE status ERROR_VARIABLE errors OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "pkg-config --cflags --libs corvane failed: ${errors}")
endif()
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
foreach(program use_core use_run)
  execute_process(
    COMMAND "${CXX}" -std=c++20 ${flags} "${CMAKE_CURRENT_LIST_DIR}/${program}.cpp" ${pc_flags}
            -o "${PREFIX}/${program}"
    RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${program}.cpp does not build with pkg-config's flags: ${errors}")
  endif()
endforeach()
execute_process(COMMAND "${PREFIX}/use_core" RESULT_VARIABLE status OUTPUT_VARIABLE out)
if(NOT status EQUAL 0 OR NOT out MATCHES "^[0-3]\n[0-3]\nrefused: at least 2 bands")
  message(FATAL_ERROR "the program on the installed core gave ${status}: ${out}")
endif()
# The same run, the same output, however it was built.
set(expected_run "^([0-9]+\n)+band 4: excluded: constant\nvalid pixels: 1199\nrecord: method 1, levels 4 to 2, xxh3-64:\n$")
execute_process(COMMAND "${PREFIX}/use_run" "${PREFIX}/run-pc" RESULT_VARIABLE status
                OUTPUT_VARIABLE run_pc)
if(NOT status EQUAL 0 OR NOT run_pc MATCHES "${expected_run}")
  message(FATAL_ERROR "the run built with pkg-config gave ${status}: ${run_pc}")
endif()
if(NOT EXISTS "${PREFIX}/run-pc/selection.json" OR NOT EXISTS "${PREFIX}/run-pc/distances.npy")
  message(FATAL_ERROR "the run built with pkg-config wrote no run folder")
endif()
set(user_build "${PREFIX}/cmake-user")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -S "${CMAKE_CURRENT_LIST_DIR}/cmake_user" -B "${user_build}"
          "-DCMAKE_PREFIX_PATH=${PREFIX}" "-DCMAKE_CXX_COMPILER=${CXX}" "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
  RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "find_package(Corvane) against the installed copy failed: ${errors}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" --build "${user_build}" RESULT_VARIABLE status
                OUTPUT_VARIABLE errors ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the program on Corvane::corvane does not build: ${errors}")
endif()
execute_process(COMMAND "${user_build}/use_run" "${PREFIX}/run-cmake" RESULT_VARIABLE status
                OUTPUT_VARIABLE run_cmake)
if(NOT status EQUAL 0 OR NOT run_cmake STREQUAL run_pc)
  message(FATAL_ERROR "the run built through find_package gave ${status}: ${run_cmake}")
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
  foreach(page Corvane corvane-cube corvane-python)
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
