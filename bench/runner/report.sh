# Results table for run.sh (sourced): Markdown, printed and written to RESULTS.

# Formats a cell: numbers per unit, "-" for a server that was not built.
cell() {
  case $1 in
    skip | "") echo "-" ;;
    FAIL) echo "FAIL" ;;
    *) awk -v v="$1" -v u="$2" 'BEGIN {printf(u == "req/s" ? "%.0f" : "%.1f", v)}' ;;
  esac
}

is_num() { [[ $1 =~ ^[0-9.]+$ ]]; }

ratio() {
  if is_num "$1" && is_num "$2"; then
    awk -v a="$1" -v b="$2" 'BEGIN {if (b > 0) printf("%.2f", a / b); else print "n/a"}'
  else
    echo "n/a"
  fi
}

better() {
  if is_num "$1" && is_num "$2"; then awk -v a="$1" -v b="$2" 'BEGIN {print (a > b ? a : b)}'
  elif is_num "$1"; then echo "$1"
  else echo "$2"; fi
}

mib() { is_num "${1:-}" && awk -v k="$1" 'BEGIN {printf("%.1f", k / 1024)}' || echo "-"; }

line_row() {
  local w=$1 u s row
  u=$(workload_unit "$w")
  row="| $(workload_label "$w") | $u"
  for s in "${LINE_SERVERS[@]}"; do row+=" | $(cell "${RES[$w,$s]:-}" "$u")"; done
  row+=" | $(ratio "${RES[$w,ours]:-}" "$(better "${RES[$w,libevent]:-}" "${RES[$w,asio]:-}")")"
  row+=" | $(ratio "${RES[$w,ours]:-}" "${RES[$w,epoll]:-}")"
  for s in "${LINE_SERVERS[@]}"; do row+=" | $(mib "${RSS[$w,$s]:-}")"; done
  echo "$row |"
}

line_table() {
  (( ${#RAN_LINE[@]} > 0 )) || return 0
  echo "| workload | unit | ours | libevent | asio | epoll | ours/best(libevent,asio) | ours/epoll | RSS ours MiB | RSS libevent MiB | RSS asio MiB | RSS epoll MiB |"
  echo "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  local w
  for w in "${RAN_LINE[@]}"; do line_row "$w"; done
  echo
}

# W1 against the same server built without trace sites: what the one branch
# per trace costs with tracing off.
trace_line() {
  [[ -n ${RES[W1,notrace]:-} ]] || return 0
  echo "Tracing off against no trace calls at all (W1): $(cell "${RES[W1,ours]:-}" req/s) req/s with" \
    "the trace branches, $(cell "${RES[W1,notrace]}" req/s) req/s with them compiled out," \
    "ratio $(ratio "${RES[W1,ours]:-}" "${RES[W1,notrace]}")."
  echo
}

http_table() {
  [[ ${RAN_HTTP:-0} == 1 ]] || return 0
  echo "| workload | workers | httpd req/s | nginx req/s | httpd/nginx | RSS httpd MiB | RSS nginx MiB |"
  echo "|---|---:|---:|---:|---:|---:|---:|"
  local n
  for n in "${HTTP_WORKERS[@]}"; do
    echo "| H1 wrk -t$(wrk_threads) -c100 GET 1 KiB, ${H1_SECS}s | $n | $(cell "${HRES[httpd,$n]:-}" req/s)" \
      "| $(cell "${HRES[nginx,$n]:-}" req/s) | $(ratio "${HRES[httpd,$n]:-}" "${HRES[nginx,$n]:-}")" \
      "| $(mib "${HRSS[httpd,$n]:-}") | $(mib "${HRSS[nginx,$n]:-}") |"
  done
  echo
}

https_table() {
  [[ ${RAN_HTTPS:-0} == 1 ]] || return 0
  echo "| workload | workers | httpd | nginx | httpd/nginx | RSS httpd MiB | RSS nginx MiB |"
  echo "|---|---:|---:|---:|---:|---:|---:|"
  local n
  for n in "${HTTPS_WORKERS[@]}"; do
    echo "| H2 wrk -t$(wrk_threads) -c100 HTTPS GET 1 KiB, ${H1_SECS}s, req/s | $n" \
      "| $(cell "${SRES[httpd,$n]:-}" req/s) | $(cell "${SRES[nginx,$n]:-}" req/s)" \
      "| $(ratio "${SRES[httpd,$n]:-}" "${SRES[nginx,$n]:-}")" \
      "| $(mib "${SRSS[httpd,$n]:-}") | $(mib "${SRSS[nginx,$n]:-}") |"
  done
  for n in "${HTTPS_WORKERS[@]}"; do
    echo "| H2 full TLS handshakes/s, $((2 * n)) x openssl s_time -new, ${H1_SECS}s | $n" \
      "| $(cell "${TRES[httpd,$n]:-}" req/s) | $(cell "${TRES[nginx,$n]:-}" req/s)" \
      "| $(ratio "${TRES[httpd,$n]:-}" "${TRES[nginx,$n]:-}") | | |"
  done
  echo
}

micro_cell() { [[ -n ${MICRO[$1]:-} ]] && echo "${MICRO[$1]}" || echo "-"; }

# Tracing off and on side by side: the trace sites sit on the hottest paths,
# so this shows what they cost with tracing off (a test of one pointer) and on.
micro_tables() {
  [[ ${RAN_MICRO:-0} == 1 ]] || return 0
  echo "Framing (handle_read over a socketpair, 60 kB per iteration), ns per input byte:"
  echo
  echo "| line bytes | terminator | trace off | trace on |"
  echo "|---:|---|---:|---:|"
  local line term chunk
  for line in 8 64 512; do
    for term in 1 2 4; do
      echo "| $line | $(term_name "$term") | $(micro_cell "F/$line/$term/0") | $(micro_cell "F/$line/$term/1") |"
    done
  done
  echo
  echo "Output (send() of one chunk, then handle_write() until drained), ns per chunk:"
  echo
  echo "| chunk bytes | trace off | trace on |"
  echo "|---:|---:|---:|"
  for chunk in 16 512; do
    echo "| $chunk | $(micro_cell "O/$chunk/0") | $(micro_cell "O/$chunk/1") |"
  done
  echo
}

report() {
  echo "# Benchmark results"
  echo
  echo "- date: $(date -u '+%Y-%m-%d %H:%M UTC'); kernel: $(uname -r); cores: $NPROC ($(lscpu 2>/dev/null | sed -n 's/^Model name: *//p' | head -n 1))"
  echo "- rounds: $ROUNDS, each running every server once on a fresh process; cells are medians$([[ $QUICK == 1 ]] && echo '. QUICK smoke run: short runs and small sizes, figures are not meaningful')"
  echo "- pinning: line server cpu ${SRV1:-none}, load client cpus ${CLI1:-none} ($(cpu_count "$CLI1") client threads); http server cpus ${SRV4:-none}, wrk cpus ${CLI4:-none}"
  echo "- handshake line: $([[ -n $HANDSHAKE ]] && echo on || echo off); our server --workers $WORKERS; the peers are single-threaded"
  echo "- higher is better everywhere; RSS is the server's peak resident set (VmHWM, summed over its processes), largest over the rounds"
  echo "- caveat: the machine is shared with other jobs (load average ${LOAD_BEFORE:-?} before, ${LOAD_AFTER:-?} after the run); expect a few per cent of noise between runs, more on the ping workloads"
  echo "- whole run: ${ELAPSED:-?} s"
  echo
  line_table
  trace_line
  http_table
  https_table
  micro_tables
  local n
  for n in "${NOTES[@]}"; do echo "- note: $n"; done
}

write_results() {
  mkdir -p "$(dirname "$RESULTS")"
  report >"$RESULTS"
  cat "$RESULTS"
  log "written to $RESULTS"
}
