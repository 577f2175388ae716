#!/usr/bin/env bash
# Configures and builds one build folder.
# Usage: scripts/build.sh [BUILD_DIR] [--target NAME]... [extra cmake args...]
# Without --target everything is built; the compiler launcher variables of CMake's environment
# (CMAKE_CXX_COMPILER_LAUNCHER, say) apply to a fresh build folder as usual.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$top/build}
shift || true
targets=()
args=()
while [ $# -gt 0 ]; do
  if [ "$1" = "--target" ] && [ $# -ge 2 ]; then
    targets+=(--target "$2")
    shift 2
  else
    args+=("$1")
    shift
  fi
done
cmake -S "$top" -B "$dir" -G Ninja "${args[@]}" >/dev/null
cmake --build "$dir" --parallel "$(nproc)" "${targets[@]}"
