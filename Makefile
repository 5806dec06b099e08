# Thin wrapper around CMake.
#   make          Release build in build/
#   make demo     build, then run Corvane on a generated scene
#   make python   build the Python package in build/python (for /usr/bin/python3)
#   make check    build and run every test, normally and under ASan + UBSan;
#                 WERROR=1 makes every compiler warning an error, as in CI
#   make fuzz     build the libFuzzer harnesses with clang++ and run each for
#                 FUZZ_SECONDS, FUZZ_JOBS at a time; with the Python package
#                 built in build/ (make python), its property tests too, at
#                 length
#   make install  install into PREFIX (default /usr/local), the Python package
#                 into PREFIX/lib/python3.X/dist-packages (/usr/lib/python3/dist-packages
#                 for PREFIX=/usr), the QGIS plugin into PREFIX/share/qgis/python/plugins
#   make package  build the Debian package build/corvane_VERSION_ARCH.deb
#   make check-qgis  install QGIS (as QGIS=1 does), build, and run the QGIS
#                 plugin's tests and the package's, which must not skip
#   make qgis-screenshot  the README's picture of the plugin's dialog, under Xvfb
#   make bench    Release benchmark build in build-bench/, writes bench/RESULTS.md
#   make format   rewrite the tracked C++ sources and headers with clang-format
#   make check-format  list the files that make format would change, and fail
#                 if there is any (nothing is written)
# Missing Debian packages are installed first (sudo when not root); pass
# INSTALL_DEPS=0 to skip that step. QGIS=1 adds Debian's QGIS and Xvfb, for the
# QGIS plugin's tests and screenshot (big: only when asked for, and in CI).
# DATA_DIR=PATH points the real-scene tests and the benchmark at another folder
# holding data/ and golden/ (default: ../shared beside the checkout).
JOBS ?= $(shell nproc)
BUILD := build
ASAN_BUILD := build-asan
BENCH_BUILD := build-bench
FUZZ_BUILD := build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= 1
PREFIX ?= /usr/local
INSTALL_DEPS ?= 1
DEB_PACKAGES := cmake g++ pkgconf libgtest-dev libgdal-dev clang-format python3-numpy python3-scipy nlohmann-json3-dev libxxhash-dev \
  python3-dev pybind11-dev python3-pybind11 python3-setuptools python3-pip python3-venv python3-pytest \
  python3-sklearn python3-tqdm python3-gdal python3-matplotlib python3-selenium chromium chromium-driver \
  python3-dask python3-distributed python3-xarray python3-spectral python3-hypothesis dpkg-dev
BENCH_PACKAGES := libbenchmark-dev
QGIS_PACKAGES := qgis python3-qgis qgis-providers xvfb xauth
QGIS ?= 0

# Every configure says where the data is, so that a build never keeps a folder
# from an earlier DATA_DIR: with none, the cache entry goes and the default applies.
DATA_DIR ?=
ifeq ($(strip $(DATA_DIR)),)
CONFIG_ARGS := -UCORVANE_DATA_DIR
else
CONFIG_ARGS := -DCORVANE_DATA_DIR=$(abspath $(DATA_DIR))
endif
# Likewise WERROR is set on every configure, so that it does not linger.
WERROR ?= 0
ifeq ($(WERROR),1)
CONFIG_ARGS += -DCORVANE_WERROR=ON
else
CONFIG_ARGS += -DCORVANE_WERROR=OFF
endif

.PHONY: all deps build python demo check check-normal check-asan check-qgis fuzz install package \
  qgis-screenshot bench format check-format clean

all: build

deps:
ifeq ($(INSTALL_DEPS),1)
	tools/install-deps.sh $(DEB_PACKAGES)
ifeq ($(QGIS),1)
	tools/install-deps.sh $(QGIS_PACKAGES)
endif
endif

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CONFIG_ARGS)
	cmake --build $(BUILD) -j $(JOBS)

python: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CONFIG_ARGS)
	cmake --build $(BUILD) -j $(JOBS) --target corvane_python

demo: build
	tools/demo.sh $(BUILD)

check: check-normal check-asan

check-normal: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

check-asan: deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
	  -DCORVANE_SANITIZE=ON $(CONFIG_ARGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

bench: deps
ifeq ($(INSTALL_DEPS),1)
	tools/install-deps.sh $(BENCH_PACKAGES)
endif
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DCORVANE_BENCH=ON -DCORVANE_TESTS=OFF \
	  $(CONFIG_ARGS)
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target bench_programs
	bench/run.sh $(BENCH_BUILD)

fuzz:
	tests/fuzz/toolchain.sh
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DCORVANE_FUZZ=ON
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers
	CORVANE_PYTHON_BUILD=$(BUILD) tests/fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_JOBS)

format: deps
	tools/check-format.sh --fix

check-format: deps
	tools/check-format.sh

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

package: build
	cmake --build $(BUILD) --target package

check-qgis:
	$(MAKE) build QGIS=1
	CORVANE_REQUIRE_QGIS=1 ctest --test-dir $(BUILD) --output-on-failure -R '^(qgis_plugin|debian_package)$$'

qgis-screenshot:
	$(MAKE) python QGIS=1
	tools/qgis-screenshot.sh $(BUILD) qgis/selectbands_dialog.png

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(BENCH_BUILD) $(FUZZ_BUILD)
