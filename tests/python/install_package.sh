#!/usr/bin/env bash
# Set-up of the Python suite: a fresh venv over Debian's Python (its numpy), `pip install` of the
# repository into it with the build's options, pytest and Ray Data, then the import outside the
# source tree. The wheel's CMake build folder is kept between runs.
# Usage: install_package.sh <repo> <folder> [cmake definitions NAME=VALUE...]
set -euo pipefail
repo=$1
folder=$2
shift 2
venv=$folder/venv
rm -rf "$venv"
/usr/bin/python3 -m venv --system-site-packages "$venv"
settings=(--config-settings=build-dir="$folder/wheel-build")
for definition in "$@"; do settings+=("--config-settings=cmake.define.$definition"); done
CMAKE_BUILD_PARALLEL_LEVEL=4 "$venv/bin/python" -m pip install --quiet "${settings[@]}" "$repo"
# Ray's dependencies would otherwise replace Debian's numpy, against which Debian's scipy is built;
# pyarrow from 24 on needs numpy 2.
numpy=$(/usr/bin/python3 -c 'import numpy; print(numpy.__version__)')
"$venv/bin/python" -m pip install --quiet pytest "numpy==$numpy"
if ! "$venv/bin/python" -m pip install --quiet "ray[data]" "numpy==$numpy" "pyarrow<24"; then
  echo "install_package.sh: Ray Data could not be installed; the Ray test will say so" >&2
fi
cd /
"$venv/bin/python" -c "import korvane; print('korvane from', korvane.__file__)"
