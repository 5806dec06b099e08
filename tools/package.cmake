# The Debian package (cmake --build build --target package, or cpack in the
# build folder): everything cmake --install installs, laid out for /usr, so the
# Python package lands in /usr/lib/python3/dist-packages and the QGIS plugin in
# /usr/share/qgis/python/plugins. dpkg-shlibdeps (dpkg-dev) finds the shared
# libraries the programs and the module need; the Python side's are listed.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "The Corvane developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "representative spectral bands of hyperspectral images")
set(CPACK_PACKAGE_DESCRIPTION
  "Corvane picks a small set of representative bands from a hyperspectral cube: it measures how far
apart every pair of bands is (mutual information of their grey levels, or the symmetric
Kullback-Leibler divergence of their histograms), clusters the bands with Ward's linkage and keeps
one band per cluster. The package holds the programs Corvane and corvane-cube, the C++ library with
its headers, pkg-config and CMake files, the Python package corvane (python3 -m corvane) and the
QGIS plugin corvane_qgis, a Processing provider.")
# Installed with DESTDIR under the prefix /usr, so that the install rules see
# the prefix the files are for.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_SET_DESTDIR ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(depends "")
if(CORVANE_PYTHON_PACKAGE_BUILT)
  # The module is built for one Python version, and the package imports NumPy
  # and SciPy; the figures, the estimator and QGIS are for those who want them.
  string(REPLACE "." ";" version "${CORVANE_PYTHON_VERSION}")
  list(GET version 0 major)
  list(GET version 1 minor)
  math(EXPR next "${minor} + 1")
  set(depends "python3 (>= ${major}.${minor}), python3 (<< ${major}.${next}), python3-numpy, python3-scipy")
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "python3-matplotlib, python3-sklearn")
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS
    "qgis, python3-qgis, python3-tqdm, python3-xarray, python3-dask, python3-distributed")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${depends}")
include(CPack)

# The package is built, unpacked into a scratch root and run from there.
find_program(DPKG_DEB dpkg-deb)
find_program(DPKG_SHLIBDEPS dpkg-shlibdeps)
if(NOT CORVANE_TESTS OR CORVANE_FUZZ OR CORVANE_SANITIZE OR NOT TARGET corvane-cube
   OR NOT CORVANE_PYTHON_PACKAGE_BUILT)
  # Packaged from the normal build, with corvane-cube and the Python package.
elseif(NOT DPKG_DEB OR NOT DPKG_SHLIBDEPS)
  message(STATUS "Debian package: no dpkg-deb or dpkg-shlibdeps (Debian: dpkg-dev): not tested")
else()
  add_test(NAME debian_package
    COMMAND ${PROJECT_SOURCE_DIR}/tests/install/check_package.sh ${CMAKE_BINARY_DIR}
      ${CMAKE_BINARY_DIR}/package-check ${CORVANE_PYTHON} ${CMAKE_CXX_COMPILER}
      ${PROJECT_SOURCE_DIR})
  set_tests_properties(debian_package PROPERTIES LABELS "install;package;slow" TIMEOUT 1200
    ENVIRONMENT "CORVANE_DATA_DIR=${CORVANE_DATA_DIR_ABS}")
endif()
