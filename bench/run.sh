#!/usr/bin/env bash
# Benchmark runner: builds the servers and the load client in Release, runs
# every workload against every server (3 times, medians), and prints a table
# that is also written as Markdown. Knobs:
#   BENCH_QUICK=1        tiny sizes, one repetition (a smoke run)
#   BENCH_ONLY=W1,W4,H1  run only these workloads
#   BENCH_HANDSHAKE=0    do not open connections with a "*1" line
#   BENCH_WORKERS=N      --workers for our line server (default 1)
#   BENCH_RESULTS=FILE   where the Markdown goes
# Every client run sits under timeout(1); servers are stopped on any exit.
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BENCH=$ROOT/bench
BUILD=$ROOT/build-bench
QUICK=${BENCH_QUICK:-0}
ONLY=${BENCH_ONLY:-}
NPROC=$(nproc)
TMP=$(mktemp -d /tmp/linebench.XXXXXX)
PIDS=()
NOTES=()

declare -A RES RSS HRES HRSS
RAN_LINE=()
for part in build cpus servers line http report; do
  # shellcheck source=/dev/null
  source "$BENCH/runner/$part.sh"
done

if [[ $QUICK == 1 ]]; then
  REPS=1 PING_SECS=0.5 INGEST_MIB=16 BLOB=16777216 IDLE=500 H1_SECS=1
  RESULTS=${BENCH_RESULTS:-$BUILD/RESULTS.quick.md}  # a smoke run must not replace real figures
else
  REPS=3 PING_SECS=3 INGEST_MIB=256 BLOB=1073741824 IDLE=10000 H1_SECS=5
  RESULTS=${BENCH_RESULTS:-$BENCH/RESULTS.md}
fi
HANDSHAKE=$([[ ${BENCH_HANDSHAKE:-1} == 1 ]] && echo --handshake)

cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do kill -KILL "$pid" 2>/dev/null; done
  rm -rf "$TMP"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

main() {
  ulimit -n "$(ulimit -Hn)" 2>/dev/null  # the idle workload needs ~10k descriptors per side
  build_all || exit 1
  LOADGEN=$(find_bin loadgen)
  [[ -n $LOADGEN ]] || { log "loadgen did not build"; exit 1; }
  plan_cpus
  local ok=0
  run_line_workloads || ok=1
  run_http_workload || ok=1
  write_results
  return $ok
}

main "$@"
