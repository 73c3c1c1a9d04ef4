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

redis_version() {
  redis-server --version 2>/dev/null | sed -n 's/.* v=\([^ ]*\).*/\1/p'
}

mib() { is_num "${1:-}" && awk -v k="$1" 'BEGIN {printf("%.1f", k / 1024)}' || echo "-"; }

# One row of the line table; with $2 (a variant of our server such as
# inplace) that variant's figures stand in the "ours" columns, next to the
# same peers' figures.
line_row() {
  local w=$1 me=${2:-ours} u s row label
  u=$(workload_unit "$w")
  label=$(workload_label "$w")
  [[ $me == inplace ]] && label+=", ours with --in-place"
  [[ $me == before ]] && label+=", ours before (BENCH_BEFORE)"
  [[ $me == inplace_before ]] && label+=", ours before (BENCH_BEFORE) with --in-place"
  row="| $label | $u"
  for s in "${LINE_SERVERS[@]}"; do
    [[ $s == ours ]] && s=$me
    row+=" | $(cell "${RES[$w,$s]:-}" "$u")"
  done
  local best="" peer
  for peer in "${LIBRARY_PEERS[@]}"; do best=$(better "$best" "${RES[$w,$peer]:-}"); done
  row+=" | $(ratio "${RES[$w,$me]:-}" "$best")"
  row+=" | $(ratio "${RES[$w,$me]:-}" "${RES[$w,epoll]:-}")"
  for s in "${LINE_SERVERS[@]}"; do
    [[ $s == ours ]] && s=$me
    row+=" | $(mib "${RSS[$w,$s]:-}")"
  done
  echo "$row |"
}

line_table() {
  (( ${#RAN_LINE[@]} > 0 )) || return 0
  local s head="| workload | unit" rule="|---|---" rss=""
  for s in "${LINE_SERVERS[@]}"; do
    head+=" | $s" rule+="|---:" rss+=" | RSS $s MiB"
  done
  echo "$head | ours/best($(IFS=,; echo "${LIBRARY_PEERS[*]}")) | ours/epoll$rss |"
  echo "$rule|---:|---:$(for s in "${LINE_SERVERS[@]}"; do printf '|---:'; done)|"
  local w
  for w in "${RAN_LINE[@]}"; do
    line_row "$w"
    [[ -n ${RES[$w,inplace]:-} ]] && line_row "$w" inplace
    [[ -n ${RES[$w,before]:-} ]] && line_row "$w" before
    [[ -n ${RES[$w,inplace_before]:-} ]] && line_row "$w" inplace_before
  done
  echo
}

# Memory per idle connection: (RSS with IDLE idle connections - RSS of the
# fresh server) / IDLE, right after they answered (W5, median of the rounds;
# Redis from its idle-only run), and after holding them IDLE_SETTLE s.
idle_table() {
  (( ${#IDLE_SERVERS[@]} > 0 )) || return 0
  echo "Memory per idle connection (W5: VmRSS with $IDLE idle connections open less VmRSS of the fresh server, over $IDLE; user-space memory only, the kernel's socket memory is not in RSS):"
  echo
  echo "| server | bytes per idle conn, once they answered | after ${IDLE_SETTLE} s held | peak RSS MiB, idle-only run |"
  echo "|---|---:|---:|---:|"
  local s name
  for s in "${IDLE_SERVERS[@]}"; do
    name=$s
    [[ $s == ours ]] && name="ours (linebench_server)"
    [[ $s == redis ]] && name="redis-server (one idle-only run)"
    echo "| $name | $(cell "${IDLEB[$s]:-}" req/s) | $(cell "${IDLES[$s]:-}" req/s) | $(mib "${IDLE_RSS[$s]:-}") |"
  done
  echo
}

# W1 against our server with 1, 2 and 4 workers.
scale_table() {
  [[ ${RAN_SCALE:-0} == 1 ]] || return 0
  echo "| workload | workers | server cpus | req/s | vs 1 worker | RSS MiB |"
  echo "|---|---:|---|---:|---:|---:|"
  local n
  for n in "${SCALE_WORKERS[@]}"; do
    echo "| W1S ping-pong, 50 conns, 1 in flight each, client $(cpu_count "${CLI4:-$CLI1}") threads | $n | ${SCALE_CPUS[$n]:-none}" \
      "| $(cell "${SCALE[$n]:-}" req/s) | $(ratio "${SCALE[$n]:-}" "${SCALE[1]:-}") | $(mib "${SCALE_RSS[$n]:-}") |"
  done
  echo
}

# W6: redis-benchmark ping_inline against our server and redis-server.
w6_table() {
  [[ ${RAN_W6:-0} == 1 ]] || return 0
  echo "| workload | conns | ours req/s | ours_io_uring req/s | redis req/s | ours/redis | ours_io_uring/redis | ours CPU us/req | ours_io_uring CPU us/req | redis CPU us/req | RSS ours MiB | RSS ours_io_uring MiB | RSS redis MiB |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  local c
  for c in "${W6_RAN_CONNS[@]}"; do
    echo "| W6 redis-benchmark -t ping_inline --threads 4 -n $W6_REQUESTS, 1 server thread | $c" \
      "| $(cell "${W6RES[ours,$c]:-}" req/s) | $(cell "${W6RES[ours_io_uring,$c]:-}" req/s)" \
      "| $(cell "${W6RES[redis,$c]:-}" req/s)" \
      "| $(ratio "${W6RES[ours,$c]:-}" "${W6RES[redis,$c]:-}")" \
      "| $(ratio "${W6RES[ours_io_uring,$c]:-}" "${W6RES[redis,$c]:-}")" \
      "| $(us "${W6CPU[ours,$c]:-}") | $(us "${W6CPU[ours_io_uring,$c]:-}") | $(us "${W6CPU[redis,$c]:-}")" \
      "| $(mib "${W6RSS[ours,$c]:-}") | $(mib "${W6RSS[ours_io_uring,$c]:-}") | $(mib "${W6RSS[redis,$c]:-}") |"
  done
  echo
}

us() {
  case $1 in
    "") echo "-" ;;
    FAIL) echo FAIL ;;
    *) awk -v v="$1" 'BEGIN {printf("%.2f", v)}' ;;
  esac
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

# Body bytes per second of a req/s figure for file size $2, in MiB/s.
body_mib() {
  is_num "${1:-}" && awk -v r="$1" -v b="$(size_bytes "$2")" 'BEGIN {printf("%.0f", r * b / 1048576)}' || echo "-"
}

http_table() {
  [[ ${RAN_HTTP:-0} == 1 ]] || return 0
  echo "| workload | file | workers | httpd req/s | nginx req/s | httpd/nginx | httpd body MiB/s | nginx body MiB/s | RSS httpd MiB | RSS nginx MiB |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  local z n
  for z in "${HTTP_SIZES[@]}"; do
    for n in "${HTTP_WORKERS[@]}"; do
      echo "| H1 wrk -t$(wrk_threads) -c100 GET, ${H1_SECS}s | $(size_label "$z") | $n" \
        "| $(cell "${HRES[httpd,$z,$n]:-}" req/s) | $(cell "${HRES[nginx,$z,$n]:-}" req/s)" \
        "| $(ratio "${HRES[httpd,$z,$n]:-}" "${HRES[nginx,$z,$n]:-}")" \
        "| $(body_mib "${HRES[httpd,$z,$n]:-}" "$z") | $(body_mib "${HRES[nginx,$z,$n]:-}" "$z")" \
        "| $(mib "${HRSS[httpd,$z,$n]:-}") | $(mib "${HRSS[nginx,$z,$n]:-}") |"
    done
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
# Memory per idle HTTP keep-alive connection, httpd against nginx.
http_idle_table() {
  [[ ${RAN_HTTP_IDLE:-0} == 1 ]] || return 0
  echo "Memory per idle HTTP keep-alive connection ($IDLE connections, each after one GET of the 1 KiB file; VmRSS with them open less VmRSS before, over $IDLE; one worker; the nginx figure is its worker's):"
  echo
  echo "| server | bytes per idle conn | after ${IDLE_SETTLE} s held | httpd/nginx |"
  echo "|---|---:|---:|---:|"
  local s
  for s in "${HTTP_SERVERS[@]}"; do
    [[ -n ${HIDLE[$s]:-} ]] || continue
    echo "| $s | $(cell "${HIDLE[$s]}" req/s) | $(cell "${HIDLE_SETTLED[$s]:-}" req/s)" \
      "| $([[ $s == httpd ]] && ratio "${HIDLE[httpd]:-}" "${HIDLE[nginx]:-}") |"
  done
  echo
}

micro_tables() {
  [[ ${RAN_MICRO:-0} == 1 ]] || return 0
  echo "Framing (handle_read over a socketpair, 60 kB per iteration), ns per input byte; \"no trace calls\" is the library built without trace sites, and off/none the cost of the trace branches with tracing off:"
  echo
  echo "| line bytes | terminator | trace off | trace on | no trace calls | off/none |"
  echo "|---:|---|---:|---:|---:|---:|"
  local line term chunk
  for line in 8 64 512; do
    for term in 1 2 4; do
      echo "| $line | $(term_name "$term") | $(micro_cell "F/$line/$term/0") | $(micro_cell "F/$line/$term/1")" \
        "| $(micro_cell "NF/$line/$term/0") | $(ratio "${MICRO[F/$line/$term/0]:-}" "${MICRO[NF/$line/$term/0]:-}") |"
    done
  done
  echo
  echo "Output (send() of one chunk, then handle_write() until drained), ns per chunk:"
  echo
  echo "| chunk bytes | trace off | trace on | no trace calls | off/none |"
  echo "|---:|---:|---:|---:|---:|"
  for chunk in 16 512; do
    echo "| $chunk | $(micro_cell "O/$chunk/0") | $(micro_cell "O/$chunk/1") | $(micro_cell "NO/$chunk/0")" \
      "| $(ratio "${MICRO[O/$chunk/0]:-}" "${MICRO[NO/$chunk/0]:-}") |"
  done
  echo
}

report() {
  echo "# Benchmark results"
  echo
  echo "- date: $(date -u '+%Y-%m-%d %H:%M UTC'); kernel: $(uname -r); cores: $NPROC ($(lscpu 2>/dev/null | sed -n 's/^Model name: *//p' | head -n 1))"
  echo "- rounds: $ROUNDS, each running every server once on a fresh process; cells are medians$([[ $QUICK == 1 ]] && echo '. QUICK smoke run: short runs and small sizes, figures are not meaningful')"
  echo "- pinning: line server cpu ${SRV1:-none}, load client cpus ${CLI1:-none} ($(cpu_count "$CLI1") client threads); http server cpus ${SRV4:-none}, wrk cpus ${CLI4:-none}"
  echo "- backends: ours is linebench_server on the library's default backend (ASYNCHAT_BACKEND=epoll), ours_io_uring the same binary with ASYNCHAT_BACKEND=io_uring$(has_io_uring || echo ' (not in this build)')"
  echo "- handshake line: $([[ -n $HANDSHAKE ]] && echo on || echo off); our server --workers $WORKERS on the line table (W1S: 1, 2, 4; W6: 1); the peers are single-threaded"
  [[ ${RAN_HTTP:-0} == 1 ]] && echo "- H1: nginx with sendfile, tcp_nopush, open_file_cache max=1000, access_log off, worker_processes matched; httpd --quiet (its open-file cache and sendfile are on by default)"
  [[ ${RAN_W6:-0} == 1 ]] && echo "- W6: redis-server $(redis_version) (--save \"\" --appendonly no --tcp-backlog 1024) and our server, each one thread on cpu ${SRV1:-none}; redis-benchmark on cpus ${CLI4:-none}; CPU per request is the server's utime + stime over the run divided by the requests"
  echo "- higher is better for rates and ratios; lower for CPU per request, bytes per idle connection and RSS. RSS is the server's peak resident set (VmHWM, summed over its processes), largest over the rounds"
  echo "- caveat: the machine is shared with other jobs (load average ${LOAD_BEFORE:-?} before, ${LOAD_AFTER:-?} after the run); expect a few per cent of noise between runs, more on the ping workloads"
  echo "- whole run: ${ELAPSED:-?} s"
  echo
  line_table
  trace_line
  idle_table
  scale_table
  w6_table
  http_table
  http_idle_table
  https_table
  micro_tables
  local n
  for n in "${NOTES[@]}"; do echo "- note: $n"; done
}

# The tables as charts, in charts/ beside the results file (charts.py; needs
# Debian's python3-matplotlib, which scripts/deps.sh --bench installs).
draw_charts() {
  local out
  out=$(dirname "$RESULTS")/charts
  if /usr/bin/python3 -c 'import matplotlib' 2>/dev/null; then
    /usr/bin/python3 "$BENCH/runner/charts.py" "$RESULTS" "$out" || log "the charts failed"
  else
    log "no charts: /usr/bin/python3 has no matplotlib (scripts/deps.sh --bench installs it)"
  fi
}

write_results() {
  mkdir -p "$(dirname "$RESULTS")"
  report >"$RESULTS"
  cat "$RESULTS"
  log "written to $RESULTS"
  draw_charts
}
