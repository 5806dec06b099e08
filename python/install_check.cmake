# Installs the build tree into a scratch prefix and checks that the package
# is there, complete, and imports from there.
#   cmake -DBUILD_DIR=... -DPREFIX=... -DPYTHON=... -DPACKAGE_DIR=lib/python3.X/dist-packages
#         -DSOURCE_DIR=.../python -P install_check.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${status}")
endif()

set(site "${PREFIX}/${PACKAGE_DIR}")
file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}/corvane" "${SOURCE_DIR}/corvane/*.py")
list(FILTER sources EXCLUDE REGEX "(^|/)__pycache__/")
file(GLOB_RECURSE installed RELATIVE "${site}/corvane" "${site}/corvane/*.py")
list(SORT sources)
list(SORT installed)
if(NOT sources STREQUAL installed)
  message(FATAL_ERROR "installed .py files: ${installed}\nin the source tree: ${sources}")
endif()
file(GLOB module "${site}/corvane/_corvane*.so")
if(NOT module)
  message(FATAL_ERROR "not installed: ${PACKAGE_DIR}/corvane/_corvane*.so")
endif()

# Imported from a folder without the sources, with the installed copy first.
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env "PYTHONPATH=${site}" PYTHONDONTWRITEBYTECODE=1
    "${PYTHON}" -c "import corvane, corvane._corvane as m; print(corvane.__file__); print(m.__file__)"
  WORKING_DIRECTORY "${PREFIX}"
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE errors)
string(FIND "${out}" "${site}/corvane/__init__.py\n${site}/corvane/_corvane" at)
if(NOT status EQUAL 0 OR NOT at EQUAL 0)
  message(FATAL_ERROR "the installed package does not import from ${site}: ${status}\n${out}${errors}")
endif()

# Installed under /usr/local (make install's default) or /usr, the package
# needs no PYTHONPATH: the folder is on the interpreter's own search path.
execute_process(COMMAND "${PYTHON}" -c "import site; print('\\n'.join(site.getsitepackages()))"
                OUTPUT_VARIABLE paths)
string(REPLACE "\n" ";" paths "${paths}")
if(NOT "/usr/local/${PACKAGE_DIR}" IN_LIST paths AND NOT "/usr/${PACKAGE_DIR}" IN_LIST paths)
  message(FATAL_ERROR "neither /usr/local/${PACKAGE_DIR} nor /usr/${PACKAGE_DIR} is on the search path of ${PYTHON}: ${paths}")
endif()
