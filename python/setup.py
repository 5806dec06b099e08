"""Builds the corvane package and its extension module from the repository's sources.

Use Debian's Python, which has NumPy and pybind11 (python3-numpy, python3-pybind11):
    /usr/bin/python3 -m pip install --no-build-isolation ./python
"""

import os
import re
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
# The source paths below are relative to this folder, as setuptools wants them.
os.chdir(HERE)

# Say which interpreter this is: the extension only loads into that one.
print(f"corvane: building for {sys.executable} (Python {sys.version.split()[0]})", file=sys.stderr)

missing = []
for name in ("numpy", "pybind11"):
    try:
        __import__(name)
    except ImportError:
        missing.append(name)
if missing:
    sys.exit(
        f"corvane: {' and '.join(missing)} cannot be imported by {sys.executable}.\n"
        "Build with Debian's Python, which has them (apt install python3-numpy python3-pybind11):\n"
        "    /usr/bin/python3 -m pip install --no-build-isolation ./python\n"
        "(from the repository root; see the README for where it can install)"
    )

from pybind11.setup_helpers import ParallelCompile, Pybind11Extension  # noqa: E402
from setuptools import find_packages, setup  # noqa: E402


def native_sources():
    """The files of native_sources.txt, as paths from here (setuptools takes no absolute
    ones); the CMake build checks the same list."""
    listed = []
    for line in (HERE / "native_sources.txt").read_text().splitlines():
        line = line.split("#", 1)[0].strip()
        if line:
            listed.append(ROOT / line)
    absent = [str(p.relative_to(ROOT)) for p in listed if not p.is_file()]
    if absent:
        sys.exit(
            f"corvane: native_sources.txt names files that are not in {ROOT}: {', '.join(absent)}\n"
            "(the package builds from a checkout of the whole repository)"
        )
    return [os.path.relpath(p, HERE) for p in listed]


def project_version():
    text = (ROOT / "CMakeLists.txt").read_text()
    match = re.search(r"project\(\s*Corvane\s+VERSION\s+([0-9.]+)", text)
    if not match:
        sys.exit("corvane: no version in the top CMakeLists.txt (project(Corvane VERSION ...))")
    return match.group(1)


VERSION = project_version()

# The sources compile in parallel; CORVANE_BUILD_JOBS=N sets how many at once
# (0, the default, is one per core).
ParallelCompile("CORVANE_BUILD_JOBS", default=0).install()

extension = Pybind11Extension(
    "corvane._corvane",
    ["src/binding.cpp", "src/distributed_binding.cpp"] + native_sources(),
    cxx_std=20,
    include_dirs=[str(ROOT), str(ROOT / "core")],
    # XXH3 is taken in whole from xxhash's header.
    define_macros=[("CORVANE_VERSION", f'"{VERSION}"'), ("NDEBUG", None), ("XXH_INLINE_ALL", None)],
    # As the CMake build: no fused multiply-add (results and tie-breaks
    # depend on where single-precision values are stored), kernels inlined as
    # in a plain program, and never -ffast-math.
    extra_compile_args=[
        "-O2",
        "-ffp-contract=off",
        "-fno-semantic-interposition",
        "-Wall",
        "-Wextra",
        "-pthread",
    ],
    extra_link_args=["-pthread"],
)

# CORVANE_BUILD_TEMP moves setuptools' build/ and egg-info out of the source
# tree (the CTest pip test uses it).
options = {}
if os.environ.get("CORVANE_BUILD_TEMP"):
    temp = os.environ["CORVANE_BUILD_TEMP"]
    options = {"build": {"build_base": os.path.join(temp, "build")}, "egg_info": {"egg_base": temp}}
    os.makedirs(temp, exist_ok=True)

setup(
    version=VERSION,
    packages=find_packages(where=str(HERE), include=["corvane", "corvane.*"]),
    ext_modules=[extension],
    options=options,
    zip_safe=False,
)
