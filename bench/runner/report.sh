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

http_table() {
  [[ ${RAN_HTTP:-0} == 1 ]] || return 0
  echo "| workload | workers | httpd req/s | nginx req/s | httpd/nginx | RSS httpd MiB | RSS nginx MiB |"
  echo "|---|---:|---:|---:|---:|---:|---:|"
  local n
  for n in "${HTTP_WORKERS[@]}"; do
    echo "| H1 wrk GET 1 KiB, 100 conns, ${H1_SECS}s | $n | $(cell "${HRES[httpd,$n]:-}" req/s)" \
      "| $(cell "${HRES[nginx,$n]:-}" req/s) | $(ratio "${HRES[httpd,$n]:-}" "${HRES[nginx,$n]:-}")" \
      "| $(mib "${HRSS[httpd,$n]:-}") | $(mib "${HRSS[nginx,$n]:-}") |"
  done
  echo
}

report() {
  echo "# Line benchmark results"
  echo
  echo "- date: $(date -u '+%Y-%m-%d %H:%M UTC'); kernel: $(uname -r); cores: $NPROC ($(lscpu 2>/dev/null | sed -n 's/^Model name: *//p' | head -n 1))"
  echo "- runs per cell: $REPS (median)$([[ $QUICK == 1 ]] && echo '; QUICK smoke run: tiny sizes, figures are not meaningful')"
  echo "- pinning: line server cpu ${SRV1:-none}, client cpu ${CLI1:-none}; http server cpus ${SRV4:-none}, wrk cpus ${CLI4:-none}"
  echo "- handshake line: $([[ -n $HANDSHAKE ]] && echo on || echo off); our server --workers ${BENCH_WORKERS:-1}"
  echo "- higher is better everywhere; RSS is the server's peak (VmHWM, summed over its processes)"
  echo
  line_table
  http_table
  local n
  for n in "${NOTES[@]}"; do echo "- note: $n"; done
}

write_results() {
  mkdir -p "$(dirname "$RESULTS")"
  report >"$RESULTS"
  cat "$RESULTS"
  log "written to $RESULTS"
}
