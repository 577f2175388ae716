#!/usr/bin/env bash
# Builds the tree with a sanitizer and runs tests in it. Usage: scripts/sanitize.sh address|thread [ctest args]
#   address: AddressSanitizer with UndefinedBehaviorSanitizer, in build-asan; runs every test it builds
#            (the window tests are not built there; override the selection with ASAN_CTEST, e.g.
#            ASAN_CTEST="-L utility").
#   thread:  ThreadSanitizer, in build-tsan; runs the threaded suites (TSAN_LABELS, a ctest label regex).
# With TAVIX_BUILD_DIR set, the folders are "$TAVIX_BUILD_DIR-asan" and "$TAVIX_BUILD_DIR-tsan" instead.
# Any sanitizer report fails the test that caused it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:?usage: scripts/sanitize.sh address|thread [ctest args]}
shift
tsan_labels=${TSAN_LABELS:-utility|core|download_engine|package_download|workflow|analytics|ui}
bash "$top/scripts/install-deps.sh"
case "$kind" in
  address)
    dir="${TAVIX_BUILD_DIR:-$top/build}-asan"
    read -r -a select <<<"${ASAN_CTEST:-}"
    export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}"
    export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
    run=()
    ;;
  thread)
    dir="${TAVIX_BUILD_DIR:-$top/build}-tsan"
    select=(-L "$tsan_labels")
    export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$top/scripts/tsan-suppressions.txt}"
    # ThreadSanitizer cannot map its shadow memory on kernels with more address randomisation than it
    # expects; running without randomisation works everywhere.
    run=(setarch "$(uname -m)" -R)
    ;;
  *)
    echo "unknown sanitizer: $kind" >&2; exit 2 ;;
esac
# Sanitizer builds optimise lightly and keep line tables only (enough for symbolised reports), and
# leave the benchmarks and the window shell out (with it the window tests; the silent view's tests stay): they build in about
# half the time of a full debug build.
light=(-DCMAKE_BUILD_TYPE=Sanitize "-DCMAKE_CXX_FLAGS_SANITIZE=-O1 -g1" "-DCMAKE_C_FLAGS_SANITIZE=-O1 -g1"
       -DTAVIX_BUILD_BENCH=OFF -DTAVIX_BUILD_UI=OFF)
if [ "$kind" = thread ]; then
  # Only the suites this run selects are built (programs and libraries always are).
  light+=("-DTAVIX_TEST_LABELS=$tsan_labels")
fi
bash "$top/scripts/build.sh" "$dir" -DTAVIX_SANITIZE="$kind" "${light[@]}"
cd "$dir"
. "$top/scripts/run-ctest.sh"
run_ctest "${run[@]}" ctest --output-on-failure --parallel "$(nproc)" --timeout 900 "${select[@]}" "$@"
