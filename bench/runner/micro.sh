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
#   F/<line>/<term>/<trace> <ns per input byte>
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
        printf("F/%s/%s/%s %.3f\n", arg["line"], arg["term"], arg["trace"], $col["time/byte"] * 1e9)
      else if (part[1] == "BM_OutputPerChunk")
        printf("O/%s/%s %.1f\n", arg["chunk"], arg["trace"], $col["cpu_time"])
    }'
}

run_micro() {
  selected M || return 0
  local bin key value
  bin=$(find_bin micro_bench)
  if [[ -z $bin ]]; then
    note "micro_bench not built (needs libbenchmark-dev): micro-benchmarks skipped"
    return 0
  fi
  log "micro-benchmarks (min time ${MICRO_SECS}s each)"
  pin_prefix "$SRV1"
  if ! timeout -k 5 600 "${PIN[@]}" "$bin" --benchmark_min_time="$MICRO_SECS" \
    --benchmark_format=csv >"$TMP/micro.csv" 2>"$TMP/micro.err"; then
    log "micro_bench failed: $(tail -n 3 "$TMP/micro.err" | tr '\n' ' ')"
    note "micro_bench failed"
    return 1
  fi
  while read -r key value; do MICRO[$key]=$value; done < <(parse_micro_csv <"$TMP/micro.csv")
  RAN_MICRO=1
}
