# Installs the build tree into a scratch prefix and checks what lands where:
#   cmake -DBUILD_DIR=... -DPREFIX=... -DWITH_CUBE=0|1 [-DGROFF=...] -P check_install.cmake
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
file(GLOB_RECURSE libraries "${PREFIX}/*/libmirelda.a")
if(NOT libraries)
  message(FATAL_ERROR "not installed: libmirelda.a")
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
