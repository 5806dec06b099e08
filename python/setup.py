"""Builds the corvane package and its extension module from the repository's sources.

The extension is built by the project's own CMake build (the target
_corvane), so that there is one build of the native code, with its flags.
Use Debian's Python, which has NumPy and pybind11 (python3-numpy, python3-pybind11):
    /usr/bin/python3 -m pip install --no-build-isolation ./python
"""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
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
if not (ROOT / "CMakeLists.txt").is_file():
    sys.exit(f"corvane: {ROOT} holds no CMakeLists.txt (the package builds from a checkout of the whole repository)")
if shutil.which("cmake") is None:
    sys.exit("corvane: cmake is needed to build the extension (Debian: cmake)")

from setuptools import Extension, find_packages, setup  # noqa: E402
from setuptools.command.build_ext import build_ext  # noqa: E402


def project_version():
    text = (ROOT / "CMakeLists.txt").read_text()
    match = re.search(r"project\(\s*Corvane\s+VERSION\s+([0-9.]+)", text)
    if not match:
        sys.exit("corvane: no version in the top CMakeLists.txt (project(Corvane VERSION ...))")
    return match.group(1)


VERSION = project_version()


class CMakeExtension(Extension):
    """The extension that the project's CMake build makes."""

    def __init__(self, name, target):
        super().__init__(name, sources=[])
        self.target = target


class CMakeBuild(build_ext):
    """Configures the project in the build's temporary folder, builds the
    extension's target for this interpreter and copies the module into place.
    CORVANE_BUILD_JOBS=N sets the compile jobs (default: one per core)."""

    def build_extension(self, ext):
        build = Path(self.build_temp).resolve() / "cmake"
        build.mkdir(parents=True, exist_ok=True)
        jobs = os.environ.get("CORVANE_BUILD_JOBS") or str(os.cpu_count() or 1)
        configure = [
            "cmake", "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
            "-DCORVANE_TESTS=OFF", f"-DCORVANE_PYTHON={sys.executable}",
        ]
        subprocess.run(configure, check=True)
        subprocess.run(["cmake", "--build", str(build), "--target", ext.target, "-j", jobs], check=True)
        built = sorted((build / "python" / "corvane").glob("_corvane*.so"))
        if not built:
            sys.exit(f"corvane: the CMake build made no _corvane module in {build / 'python' / 'corvane'}")
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built[0], target)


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
    package_data={"corvane": ["*.pyi"]},
    ext_modules=[CMakeExtension("corvane._corvane", "_corvane")],
    cmdclass={"build_ext": CMakeBuild},
    options=options,
    zip_safe=False,
)
