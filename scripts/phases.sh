# shellcheck shell=bash
# Wall times of the test scripts' phases, for the table scripts/test prints
# at its end. Sourced by scripts/test, scripts/test-sanitizers and
# scripts/test-fuzz; a script run on its own prints its own table.
#
# Each phase appends one line "name<TAB>seconds<TAB>verdict<TAB>what" to the
# file named by SP_PHASE_LOG, which the outermost script creates.

if [ -z "${SP_PHASE_LOG:-}" ]; then
  SP_PHASE_LOG=$(mktemp "${TMPDIR:-/tmp}/sp-phases-XXXXXX")
  export SP_PHASE_LOG
  sp_phase_owner=1
else
  sp_phase_owner=0
fi

# phase NAME WHAT-FUNCTION COMMAND...: runs the command, timing it; its exit
# status is returned. WHAT-FUNCTION (or "-") is called afterwards with the
# command's status and prints what the phase did ("33 tests, 0 failed").
phase() {
  local name=$1 what=$2 start rc=0 verdict detail=""
  shift 2
  start=$(date +%s)
  "$@" || rc=$?
  if [ "$what" != - ]; then detail=$("$what" "$rc" || true); fi
  if [ "$rc" -eq 0 ]; then verdict=ok; else verdict=FAILED; fi
  printf '%s\t%s\t%s\t%s\n' "$name" "$(($(date +%s) - start))" "$verdict" "$detail" >>"$SP_PHASE_LOG"
  return "$rc"
}

# phase_table: the phases so far with their wall times, then the total. Only
# the script that created the log prints it (and removes it).
phase_table() {
  [ "$sp_phase_owner" -eq 1 ] || return 0
  local total=0 name secs verdict detail
  echo
  printf '%-14s %8s  %-7s %s\n' phase wall result what
  while IFS=$'\t' read -r name secs verdict detail; do
    printf '%-14s %5d:%02d  %-7s %s\n' "$name" $((secs / 60)) $((secs % 60)) "$verdict" "$detail"
    total=$((total + secs))
  done <"$SP_PHASE_LOG"
  printf '%-14s %5d:%02d\n' total $((total / 60)) $((total % 60))
  rm -f "$SP_PHASE_LOG"
}

# ctest_summary LOG: "N tests, M failed" from a CTest log.
ctest_summary() {
  local line
  line=$(grep -Eo '[0-9]+ tests failed out of [0-9]+' "$1" | tail -1)
  if [ -n "$line" ]; then
    read -r failed _ _ _ _ total <<<"$line"
    echo "$total tests, $failed failed"
  else
    echo "no CTest summary"
  fi
}
