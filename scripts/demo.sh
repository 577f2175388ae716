#!/usr/bin/env bash
# Sets everything up on a fresh machine, builds, and runs the main job on its embedded default.
# Today the most complete job is the utility library's self-check (the logger suite); it grows into
# the demo product installation as the programs land.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/install-deps.sh"
bash "$top/scripts/build.sh" "$top/build"
"$top/build/tests/utility_logger_tests" --gtest_brief=1
