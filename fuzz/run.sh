#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build/fuzz (targets linked with
# -fsanitize=fuzzer,address,undefined; the library compiled with
# -fsanitize=fuzzer-no-link,address,undefined so that its code guides the
# fuzzer) and runs each target for SECONDS seconds, as many at once as there
# are cores, starting from its seeds in fuzz/corpus/<target>/.
#
#   bash fuzz/run.sh             60 seconds per target
#   bash fuzz/run.sh 3600        an hour per target, for a longer campaign
#   FUZZ_TARGETS=fuzz_framing bash fuzz/run.sh 600    one target only
#
# The committed seeds are only read: each run works in a fresh temporary
# corpus, so CI never changes the tree. Inputs that crash, leak or hang are
# kept in build/fuzz/artifacts/; add one to fuzz/corpus/<target>/ as a
# regression seed once the fault is fixed. Prints executions and time per
# target; exits non-zero if any target found a fault.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
build=build/fuzz
artifacts=$build/artifacts
instrument="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined"
instrument+=" -fno-omit-frame-pointer -g"

generator=()
if command -v ninja >/dev/null; then generator=(-G Ninja); fi
if [ ! -f "$build/CMakeCache.txt" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$build" "${generator[@]}" >/dev/null \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS="$instrument" -DCMAKE_CXX_FLAGS="$instrument" \
    -DASYNCHAT_BUILD_FUZZERS=ON -DASYNCHAT_BUILD_TESTS=OFF \
    -DASYNCHAT_BUILD_EXAMPLES=ON -DASYNCHAT_INSTALL=OFF
else
  cmake "$build" >/dev/null
fi

# fuzz_http_head exists only when the httpd example provides its parser.
targets=${FUZZ_TARGETS:-$(cat "$build/fuzz/targets.txt")}
# shellcheck disable=SC2086
cmake --build "$build" -j "$(nproc)" --target $targets

# Long enough for every layout field and a few hundred bytes of stream, or, for
# HTTP heads, past the 8 KiB limits that decide 414 and 431.
max_len() {
  case $1 in
    fuzz_http_head) echo 20000 ;;
    *) echo 8192 ;;
  esac
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$artifacts"
# Runs one target; its summary goes to $work/$t.summary and its exit status
# to $work/$t.status.
fuzz_one() {
  local t=$1 status=0 start elapsed execs rate corpus
  mkdir -p "$work/$t"
  local seeds=()
  if [ -d "fuzz/corpus/$t" ]; then seeds=("fuzz/corpus/$t"); fi
  local log=$work/$t.log
  start=$(date +%s)
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$build/fuzz/$t" -max_total_time="$seconds" -max_len="$(max_len "$t")" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts/$t-" \
    "$work/$t" "${seeds[@]}" >"$log" 2>&1 || status=$?
  elapsed=$(($(date +%s) - start))
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  corpus=$(find "$work/$t" -type f | wc -l)
  echo "$t: ${execs:-?} executions in ${elapsed} s (${rate:-?}/s), ${corpus} new corpus inputs" \
    >"$work/$t.summary"
  echo "$status" >"$work/$t.status"
}

# As many targets at once as there are cores, each for its whole time: a
# machine with fewer cores takes longer, never fuzzes less.
running=0
for t in $targets; do
  if [ "$running" -ge "$(nproc)" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  fuzz_one "$t" &
  running=$((running + 1))
done
wait

failed=()
for t in $targets; do
  cat "$work/$t.summary"
  if [ "$(cat "$work/$t.status")" != 0 ]; then
    echo "$t: FAILED (exit $(cat "$work/$t.status")); the input is in $artifacts/"
    grep -A 40 -m 1 -E '^(==[0-9]+==ERROR|check failed|.*runtime error|==[0-9]+== ERROR)' \
      "$work/$t.log" || tail -n 40 "$work/$t.log"
    failed+=("$t")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing found faults in: ${failed[*]}"
  exit 1
fi
