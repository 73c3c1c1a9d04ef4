#!/usr/bin/env bash
# Profiles our line server under each line workload with perf, to find where
# its time goes. Builds a Release tree with frame pointers and symbols
# (build/bench-prof), runs one workload at a time against linebench_server
# under `perf record --call-graph dwarf`, and writes for each workload:
#   build/bench-prof/profiles/<W>.data   the raw profile (perf report -i ...)
#   build/bench-prof/profiles/<W>.txt    self time by symbol, and the inclusive
#                                        time of the library's own functions
#
#   bench/profile.sh [--only W1,W2,W3a,W3b,W4,W5]
#
# Needs perf (linux-perf) and perf_event_paranoid <= 1, or root.
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BENCH=$ROOT/bench
BUILD=${BENCH_PROF_BUILD:-$ROOT/build/bench-prof}
OUT=$BUILD/profiles
ONLY=
NPROC=$(nproc)
PIDS=()
NOTES=()
# Sizes: long enough for a few thousand samples, short enough to keep the
# dwarf stacks (16 KiB a sample) to tens of megabytes.
PING_SECS=3 INGEST_MIB=256 BLOB=1073741824 IDLE=10000 HANDSHAKE=--handshake WORKERS=1

while (($# > 0)); do
  case $1 in
    --only) ONLY=${2:?--only needs a list}; shift ;;
    -h | --help) sed -n '2,12s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"; exit 0 ;;
    *) echo "profile.sh: unknown argument '$1'" >&2; exit 2 ;;
  esac
  shift
done

TMP=$(mktemp -d /tmp/linebench-prof.XXXXXX)
for part in build cpus servers line; do
  # shellcheck source=/dev/null
  source "$BENCH/runner/$part.sh"
done

stop_everything_on_exit

# perf writes its file when it gets SIGINT; waiting for it here means the
# report never reads half a file.
stop_perf() {
  kill -INT "$1" 2>/dev/null
  wait "$1" 2>/dev/null
  forget_pid "$1"
}

summarize() {
  local data=$1
  echo "== self time by symbol (top 30)"
  perf report -i "$data" --no-children --sort sym --stdio 2>/dev/null | grep -E '^ +[0-9]' | head -n 30
  echo
  echo "== inclusive time of the library's functions"
  perf report -i "$data" --children --sort sym --stdio 2>/dev/null | grep -E '^ +[0-9]' |
    grep -E 'async_chat|dispatcher|event_loop|producer|epoll_poller|socket_ops|bench_channel' | head -n 30
}

profile_one() {
  local w=$1 bin perf_pid v
  bin=$(find_bin linebench_server)
  start_server "$TMP/server.$w.log" "$SRV1" "$bin" --port 0 || return 1
  rm -f "$OUT/$w.data" "$OUT/$w.data.old"  # else perf keeps the last run as .old
  perf record --call-graph dwarf,16384 -F 499 -p "$SRV_PID" -o "$OUT/$w.data" \
    >"$TMP/perf.$w.log" 2>&1 &
  perf_pid=$!
  PIDS+=("$perf_pid")
  sleep 0.5  # perf attaches asynchronously
  # shellcheck disable=SC2046,SC2086  # the workload arguments (and an empty HANDSHAKE) split
  v=$(run_client $(workload_args "$w") $HANDSHAKE --port "$SRV_PORT")
  stop_perf "$perf_pid"
  stop_server
  log "$w: $v $(workload_unit "$w") under perf"
  summarize "$OUT/$w.data" >"$OUT/$w.txt"
  log "$w: summary in $OUT/$w.txt"
}

main() {
  command -v perf >/dev/null || { log "perf not installed (linux-perf)"; exit 1; }
  ulimit -n "$(ulimit -Hn)" 2>/dev/null
  build_tree "$ROOT" "$BUILD" -DASYNCHAT_BUILD_BENCHMARKS=ON -DASYNCHAT_BUILD_TESTS=OFF \
    -DASYNCHAT_BUILD_EXAMPLES=OFF "-DCMAKE_CXX_FLAGS=-g -fno-omit-frame-pointer" || exit 1
  LOADGEN=$(find_bin loadgen)
  [[ -n $LOADGEN && -n $(find_bin linebench_server) ]] || { log "build gave no loadgen/linebench_server"; exit 1; }
  plan_cpus
  mkdir -p "$OUT"
  local w
  for w in "${LINE_WORKLOADS[@]}"; do
    selected "$w" && profile_one "$w"
  done
}

main
