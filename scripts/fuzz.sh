#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (the libraries they link are built with clang and its
# sanitizers too) and runs each one briefly: SECONDS_EACH seconds (default 15), starting
# from its seeds in fuzz/corpus/<target>/. Any crash, leak or failed check fails the run.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/install-deps.sh"
dir="${FUZZ_BUILD_DIR:-${TAVIX_BUILD_DIR:-$top/build}-fuzz}"
CC=clang CXX=clang++ cmake -S "$top" -B "$dir" -G Ninja -DTAVIX_FUZZ=ON -DTAVIX_BUILD_TESTS=OFF \
  -DTAVIX_BUILD_BENCH=OFF -DTAVIX_BUILD_UI=OFF -DCMAKE_BUILD_TYPE=Fuzz "-DCMAKE_CXX_FLAGS_FUZZ=-O1 -g1" "-DCMAKE_C_FLAGS_FUZZ=-O1 -g1" >/dev/null
cmake --build "$dir" --parallel "$(nproc)" --target fuzzers
secs=${SECONDS_EACH:-15}
mkdir -p "$dir/artifacts"
# One target's run: its seeds copied into a fresh corpus, its log printed when it fails.
run_one() {
  local f=$1 name work seeds
  name=$(basename "$f")
  work=$(mktemp -d)
  mkdir "$work/corpus"
  seeds="$top/fuzz/corpus/$name"
  [ -d "$seeds" ] && cp -r "$seeds/." "$work/corpus/"
  # A crashing input is kept in $dir/artifacts for replay: "$f" <artifact>.
  if (cd "$work" && "$f" -max_total_time="$secs" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
        -artifact_prefix="$dir/artifacts/$name-" corpus >"$work/log" 2>&1); then
    grep -h 'stat::number_of_executed_units' "$work/log" | sed "s/^/fuzz: $name for ${secs}s: /" || true
    rm -rf "$work"
  else
    echo "fuzz: $name FAILED"; tail -n 60 "$work/log"; rm -rf "$work"; return 1
  fi
}
export -f run_one
export top dir secs
shopt -s nullglob
targets=()
for f in "$dir"/fuzz/*; do
  [ -f "$f" ] && [ -x "$f" ] && targets+=("$f")
done
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no fuzz targets were built in $dir/fuzz"; exit 1
fi
# The targets run side by side, one per core.
status=0
printf '%s\0' "${targets[@]}" | xargs -0 -n 1 -P "$(nproc)" bash -c 'run_one "$0"' || status=1
exit $status
