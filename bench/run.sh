#!/usr/bin/env bash
# Benchmark runner: builds the servers and the load client in Release, runs
# every workload against every server (three rounds, servers taking turns in
# each round), runs the micro-benchmarks, and prints a table of medians that
# is also written to bench/RESULTS.md. See bench/README.md.
#
#   bench/run.sh [--quick] [--only W1,W5,W2,W3a,W3b,W4,W1S,W6,H1,H2,M]
#                [--rounds N] [--workers N] [--results FILE] [--no-handshake]
#
# --quick: short runs and small sizes, one round, written under build/bench
# (a smoke run never replaces real figures). --rounds: more rounds give
# steadier medians on a busy machine (default 3). Pins within the CPUs it
# may use: taskset -c 1-12 bench/run.sh keeps it off the others. Every client
# run sits under timeout(1); the servers started here are stopped on any exit.
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BENCH=$ROOT/bench
BUILD=${BENCH_BUILD:-$ROOT/build/bench}
QUICK=${BENCH_QUICK:-0}
ONLY=${BENCH_ONLY:-}
WORKERS=${BENCH_WORKERS:-1}
RESULTS=${BENCH_RESULTS:-}
ROUNDS_WANTED=
HANDSHAKE=--handshake
NPROC=$(nproc)
# Builds share the machine: at most six jobs.
BUILD_JOBS=$((NPROC < 6 ? NPROC : 6))
PIDS=()
NOTES=()

usage() {
  sed -n '2,14s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"
  exit "${1:-0}"
}

parse_args() {
  while (($# > 0)); do
    case $1 in
      --quick) QUICK=1 ;;
      --only) ONLY=${2:?--only needs a list}; shift ;;
      --rounds) ROUNDS_WANTED=${2:?--rounds needs a number}; shift ;;
      --workers) WORKERS=${2:?--workers needs a number}; shift ;;
      --results) RESULTS=${2:?--results needs a file}; shift ;;
      --no-handshake) HANDSHAKE= ;;
      -h | --help) usage 0 ;;
      *) echo "run.sh: unknown argument '$1'" >&2; usage 2 ;;
    esac
    shift
  done
}

# Sizes and durations; the full set stays within about 20 minutes.
# IDLE_SETTLE: how long the idle-only runs hold their connections before
# sampling the server's memory again. W6: requests per redis-benchmark run
# (a few seconds at the rates seen here) and its connection counts.
set_sizes() {
  if [[ $QUICK == 1 ]]; then
    ROUNDS=1 PING_SECS=0.5 INGEST_MIB=32 BLOB=134217728 IDLE=1000 IDLE_SETTLE=0.5 H1_SECS=1
    MICRO_SECS=0.05 W6_REQUESTS=20000 W6_CONNS=(50 1000)
    RESULTS=${RESULTS:-$BUILD/RESULTS.quick.md}
  else
    ROUNDS=3 PING_SECS=5 INGEST_MIB=256 BLOB=1073741824 IDLE=10000 IDLE_SETTLE=15 H1_SECS=5
    MICRO_SECS=0.5 W6_REQUESTS=500000 W6_CONNS=(50 1000 5000)
    RESULTS=${RESULTS:-$BENCH/RESULTS.md}
  fi
  if [[ -n $ROUNDS_WANTED ]]; then
    [[ $ROUNDS_WANTED =~ ^[1-9][0-9]?$ ]] || { echo "run.sh: --rounds takes 1 to 99" >&2; exit 2; }
    ROUNDS=$ROUNDS_WANTED
  fi
}

parse_args "$@"
set_sizes
TMP=$(mktemp -d /tmp/linebench.XXXXXX)
declare -A RES RSS HRES HRSS HIDLE HIDLE_SETTLED IDLEB IDLES IDLE_RSS SCALE SCALE_RSS SCALE_CPUS W6RES W6CPU W6RSS
RAN_LINE=() IDLE_SERVERS=() W6_RAN_CONNS=()
for part in build cpus servers line redis http https micro report; do
  # shellcheck source=/dev/null
  source "$BENCH/runner/$part.sh"
done

stop_everything_on_exit

# The idle workload holds IDLE connections on each side, W6 up to 5000;
# the servers and clients inherit this limit.
raise_nofile() {
  ulimit -n "$(ulimit -Hn)" 2>/dev/null
  local have
  have=$(ulimit -n)
  if [[ $have != unlimited ]] && ((have < IDLE + 500)); then
    note "RLIMIT_NOFILE is $have: W5 holds $((have - 500)) idle connections instead of $IDLE"
    IDLE=$((have - 500))
  fi
}

main() {
  local ok=0 started=$SECONDS
  LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
  raise_nofile
  build_all || exit 1
  LOADGEN=$(find_bin loadgen)
  [[ -n $LOADGEN ]] || { log "loadgen did not build"; exit 1; }
  plan_cpus
  run_line_workloads || ok=1
  run_scaling_workload || ok=1
  run_redis_workload || ok=1
  run_http_workload || ok=1
  run_https_workload || ok=1
  run_micro || ok=1
  LOAD_AFTER=$(cut -d' ' -f1-3 /proc/loadavg)
  ELAPSED=$((SECONDS - started))
  write_results
  return $ok
}

main
