#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (the libraries they link are built with clang and its
# sanitizers too) and runs each one briefly: SECONDS_EACH seconds (default 15), starting
# from its seeds in fuzz/corpus/<target>/. Any crash, leak or failed check fails the run.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/install-deps.sh"
dir="${FUZZ_BUILD_DIR:-$top/build-fuzz}"
CC=clang CXX=clang++ cmake -S "$top" -B "$dir" -G Ninja -DTAVIX_FUZZ=ON -DTAVIX_BUILD_TESTS=OFF \
  -DTAVIX_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Fuzz "-DCMAKE_CXX_FLAGS_FUZZ=-O1 -g1" "-DCMAKE_C_FLAGS_FUZZ=-O1 -g1" >/dev/null
cmake --build "$dir" --parallel "$(nproc)" --target fuzzers
secs=${SECONDS_EACH:-15}
status=0
found=0
mkdir -p "$dir/artifacts"
shopt -s nullglob
for f in "$dir"/fuzz/*; do
  [ -f "$f" ] && [ -x "$f" ] || continue
  found=$((found + 1))
  name=$(basename "$f")
  work=$(mktemp -d)
  mkdir "$work/corpus"
  seeds="$top/fuzz/corpus/$name"
  [ -d "$seeds" ] && cp -r "$seeds/." "$work/corpus/"
  echo "fuzz: $name for ${secs}s"
  # A crashing input is kept in $dir/artifacts for replay: "$f" <artifact>.
  if (cd "$work" && "$f" -max_total_time="$secs" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
        -artifact_prefix="$dir/artifacts/$name-" corpus >"$work/log" 2>&1); then
    grep -h 'stat::number_of_executed_units' "$work/log" | sed "s/^/fuzz: $name /" || true
  else
    echo "fuzz: $name FAILED"; tail -n 60 "$work/log"; status=1
  fi
  rm -rf "$work"
done
if [ "$found" -eq 0 ]; then
  echo "fuzz: no fuzz targets were built in $dir/fuzz"; status=1
fi
exit $status
