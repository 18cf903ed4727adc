# Shared helpers for the scripts in this folder. Source it; do not run it.
QV_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export QV_ROOT

qv_log() { printf '==> %s\n' "$*" >&2; }

# qv_stage NAME CMD...: runs CMD and prints how long it took.
qv_stage() {
  local name=$1; shift
  local t0=$SECONDS rc=0
  qv_log "$name"
  "$@" || rc=$?
  printf '==> %s: %d s%s\n' "$name" $((SECONDS - t0)) "$([ $rc -eq 0 ] || echo " (exit $rc)")" >&2
  # scripts/test sums the stages up at the end.
  [ -z "${QV_STAGE_TIMES:-}" ] || printf '%s\t%d\n' "$name" $((SECONDS - t0)) >>"$QV_STAGE_TIMES"
  return $rc
}

qv_jobs() {
  local n; n=$(nproc 2>/dev/null || echo 4)
  echo "${QV_JOBS:-$n}"
}
