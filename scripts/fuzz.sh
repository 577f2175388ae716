#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one briefly (SECONDS_EACH, default 15).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/install-deps.sh"
dir="$top/build-fuzz"
CC=clang CXX=clang++ bash "$top/scripts/build.sh" "$dir" -DTAVIX_FUZZ=ON -DTAVIX_BUILD_TESTS=OFF
secs=${SECONDS_EACH:-15}
status=0
shopt -s nullglob
for f in "$dir"/fuzz/*; do
  [ -x "$f" ] || continue
  corpus=$(mktemp -d)
  seeds="$top/fuzz/corpus/$(basename "$f")"
  [ -d "$seeds" ] && cp -r "$seeds/." "$corpus/"
  echo "fuzz: $(basename "$f") for ${secs}s"
  if ! "$f" -max_total_time="$secs" -rss_limit_mb=2048 -print_final_stats=0 "$corpus" >"$corpus.log" 2>&1; then
    echo "fuzz: $(basename "$f") FAILED"; tail -n 60 "$corpus.log"; status=1
  fi
  rm -rf "$corpus" "$corpus.log"
done
exit $status
