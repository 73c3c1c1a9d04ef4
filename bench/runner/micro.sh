# Micro-benchmarks for run.sh (sourced): bench/micro_framing.cpp (Google
# Benchmark) measures the channel's framing and output paths over a
# socketpair, each with tracing off and on. Results land in MICRO[...].

declare -A MICRO

term_name() {
  case $1 in
    1) echo LF ;;
    2) echo CRLF ;;
    4) echo CRLFCRLF ;;
    *) echo "$1 B" ;;
  esac
}

# Reads Google Benchmark CSV on stdin and prints "key value" lines:
#   F/<line>/<term>/<trace> <ns per input byte> (FI/... in place)
#   O/<chunk>/<trace>       <ns per queued chunk>
parse_micro_csv() {
  awk -F, '
    NR == 1 { for (i = 1; i <= NF; i++) { gsub(/"/, "", $i); col[$i] = i }; next }
    {
      name = $1; gsub(/"/, "", name)
      if (col["error_occurred"] && $col["error_occurred"] == "true") next
      n = split(name, part, "/")
      for (i = 2; i <= n; i++) { split(part[i], kv, ":"); arg[kv[1]] = kv[2] }
      if (part[1] == "BM_Framing")
        printf("%s/%s/%s/%s %.3f\n", arg["in_place"] == 1 ? "FI" : "F", arg["line"], arg["term"],
               arg["trace"], $col["time/byte"] * 1e9)
      else if (part[1] == "BM_OutputPerChunk")
        printf("O/%s/%s %.1f\n", arg["chunk"], arg["trace"], $col["cpu_time"])
    }'
}

# One run of micro-benchmark binary $1 with filter $2; appends each figure to
# MICRO_VALS[<prefix $3><key>].
micro_once() {
  local key value
  if ! timeout -k 5 600 "${PIN[@]}" "$1" --benchmark_min_time="$MICRO_SECS" \
    --benchmark_filter="$2" --benchmark_format=csv >"$TMP/micro.csv" 2>"$TMP/micro.err"; then
    log "$(basename "$1") failed: $(tail -n 3 "$TMP/micro.err" | tr '\n' ' ')"
    return 1
  fi
  while read -r key value; do MICRO_VALS[$3$key]+=" $value"; done < <(parse_micro_csv <"$TMP/micro.csv")
}

# The micro-benchmarks with tracing off and on, and with tracing off against
# the library built without trace sites (N/... keys): the two binaries take
# turns, ROUNDS times, and each cell is the median.
run_micro() {
  selected M || return 0
  local bin nobin key round ok=0
  bin=$(find_bin micro_bench)
  nobin=$(find_bin micro_bench_notrace)
  if [[ -z $bin ]]; then
    note "micro_bench not built (needs libbenchmark-dev): micro-benchmarks skipped"
    return 0
  fi
  declare -gA MICRO_VALS=()
  log "micro-benchmarks (min time ${MICRO_SECS}s each, $ROUNDS rounds)"
  pin_prefix "$SRV1"
  for ((round = 1; round <= ROUNDS; round++)); do
    micro_once "$bin" . "" || ok=1
    # Tracing off only: a build without trace sites cannot turn it on.
    [[ -n $nobin ]] && { micro_once "$nobin" 'trace:0' N || ok=1; }
  done
  # shellcheck disable=SC2086  # one value per word
  for key in "${!MICRO_VALS[@]}"; do MICRO[$key]=$(median ${MICRO_VALS[$key]}); done
  ((${#MICRO[@]} > 0)) && RAN_MICRO=1
  ((ok == 0)) || note "a micro-benchmark run failed"
  return $ok
}
