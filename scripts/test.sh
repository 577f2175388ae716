#!/usr/bin/env bash
# Sets everything up on a fresh machine, builds, and runs the whole test suite.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/install-deps.sh"
bash "$top/scripts/build.sh" "$top/build"
cd "$top/build"
. "$top/scripts/run-ctest.sh"
run_ctest ctest --output-on-failure --parallel "$(nproc)" --timeout 600 "$@"
