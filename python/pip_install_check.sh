#!/usr/bin/env bash
# pip builds and installs the package from the source tree, offline, into a
# scratch virtual environment that sees Debian's packages (the way the README
# recommends); the installed copy is then imported and the Python tests run
# on it. The source tree must come out untouched.
#   pip_install_check.sh PYTHON SOURCE_DIR SCRATCH_DIR
set -euo pipefail
python=$1 source=$2 scratch=$3

rm -rf "$scratch"
mkdir -p "$scratch"
stamp=$scratch/stamp
touch "$stamp"
"$python" -m venv --system-site-packages "$scratch/venv"
venv_python=$scratch/venv/bin/python

# No index, no cache, no configuration of this machine's: what a fresh one does.
while read -r name; do unset "$name"; done < <(compgen -e | grep '^PIP_' || true)
export PIP_CONFIG_FILE=/dev/null PIP_NO_INDEX=1 PIP_NO_CACHE_DIR=1 PIP_DISABLE_PIP_VERSION_CHECK=1
export CORVANE_BUILD_TEMP=$scratch/setuptools
(cd "$source" && "$venv_python" -m pip install --no-build-isolation ./python)

changed=$(find "$source/python" -newer "$stamp" -print)
if [[ -n $changed ]]; then
  echo "pip_install_check: the install wrote into the source tree:" >&2
  echo "$changed" >&2
  exit 1
fi

unset PYTHONPATH
export PYTHONDONTWRITEBYTECODE=1
cd "$scratch"
"$venv_python" - "$scratch/venv" <<'PY'
import pathlib, sys
import corvane, corvane._corvane
venv = pathlib.Path(sys.argv[1]).resolve()
for module in (corvane, corvane._corvane):
    where = pathlib.Path(module.__file__).resolve()
    if venv not in where.parents:
        sys.exit(f"pip_install_check: {module.__name__} came from {where}, not from {venv}")
print(f"pip_install_check: corvane imported from {pathlib.Path(corvane.__file__).parent}")
PY
# pip's command corvane is python3 -m corvane.
usage=$("$scratch/venv/bin/corvane" --help)
[[ $usage == "usage: corvane "* && $usage == *"corvane-python(1)"* ]] || {
  echo "pip_install_check: corvane --help printed: $usage" >&2
  exit 1
}
"$venv_python" -m pytest -q -p no:cacheprovider "$source/python/tests"
