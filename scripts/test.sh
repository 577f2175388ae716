#!/usr/bin/env bash
# Sets everything up on a fresh machine, builds, and runs the whole test suite.
# The build goes to build/ in the checkout, or to TAVIX_BUILD_DIR when that is set (any folder, /tmp too).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${TAVIX_BUILD_DIR:-$top/build}
bash "$top/scripts/install-deps.sh"
bash "$top/scripts/build.sh" "$dir"
cd "$dir"
. "$top/scripts/run-ctest.sh"
run_ctest ctest --output-on-failure --parallel "$(nproc)" --timeout 600 "$@"
