# Sourced by test.sh and sanitize.sh: run_ctest COMMAND... runs CTest (COMMAND is the ctest command line,
# possibly behind a wrapper such as setarch) in the current build folder.
# With TAVIX_RERUN_FAILED=1 (CI sets it) the tests that failed are run once more, one at a time; the run
# then passes when they all pass, and the tests that needed the second run are named on a line of their
# own ("ctest: passed only when run again: ..."), so that a test that fails now and then is reported, not
# hidden. A test that fails twice fails the run.
run_ctest() {
  local status=0 failed
  "$@" || status=$?
  [ "$status" -eq 0 ] && return 0
  [ "${TAVIX_RERUN_FAILED:-0}" = "1" ] || return "$status"
  failed=$(cut -d: -f2- Testing/Temporary/LastTestsFailed.log 2>/dev/null | tr '\n' ' ')
  [ -n "$failed" ] || return "$status"
  echo "ctest: running once more, one at a time: $failed"
  "$@" --rerun-failed --parallel 1 || return $?
  echo "ctest: passed only when run again: $failed"
}
