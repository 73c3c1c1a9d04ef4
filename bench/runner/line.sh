# Line-protocol workloads for run.sh (sourced).

LINE_SERVERS=(ours libevent asio epoll)
LINE_WORKLOADS=(W1 W5 W2 W3a W3b W4)  # W5 is W1 plus idle connections: shown next to it
CLIENT_TIMEOUT=240                    # outer bound; loadgen bounds itself at 200 s

selected() { [[ -z $ONLY || ",${ONLY^^}," == *",${1^^},"* ]]; }

server_bin() {
  case $1 in
    ours) find_bin linebench_server ;;
    *) find_bin "$1_server" ;;
  esac
}

workload_label() {
  case $1 in
    W1) echo "W1 ping-pong, 50 conns, depth 1" ;;
    W5) echo "W5 = W1 with $IDLE idle conns open" ;;
    W2) echo "W2 ping, 50 conns, depth 16" ;;
    W3a) echo "W3a ingest $INGEST_MIB MiB of 64 B lines, 1 conn" ;;
    W3b) echo "W3b ingest $INGEST_MIB MiB total, 8 conns" ;;
    W4) echo "W4 egress BLOB of $((BLOB / 1048576)) MiB, 1 conn" ;;
  esac
}

workload_unit() { [[ $1 == W1 || $1 == W2 || $1 == W5 ]] && echo req/s || echo MiB/s; }

workload_args() {
  local ping="--mode ping --conns 50 --duration $PING_SECS"
  case $1 in
    W1) echo "$ping --depth 1" ;;
    W5) echo "$ping --depth 1 --idle $IDLE" ;;
    W2) echo "$ping --depth 16" ;;
    W3a) echo "--mode ingest --conns 1 --mib $INGEST_MIB" ;;
    W3b) echo "--mode ingest --conns 8 --mib $(awk "BEGIN {print $INGEST_MIB / 8}")" ;;
    W4) echo "--mode egress --conns 1 --blob $BLOB" ;;
  esac
}

# Runs loadgen once; prints its value, or FAIL.
run_client() {
  local out rc
  pin_prefix "$CLI1"
  out=$(timeout -k 5 "$CLIENT_TIMEOUT" "${PIN[@]}" "$LOADGEN" --timeout 200 "$@" 2>"$TMP/client.err")
  rc=$?
  local line; line=$(grep '^RESULT ' <<<"$out" | head -n 1)
  if (( rc != 0 )) || [[ $line != *" ok=1 "* ]]; then
    log "client failed (rc=$rc): $(tail -n 3 "$TMP/client.err" | tr '\n' ' ') $line"
    echo FAIL
    return
  fi
  sed 's/.* value=\([0-9.]*\) .*/\1/' <<<"$line"
}

# One workload against one server: fresh server, REPS client runs, median.
bench_line() {
  local w=$1 s=$2 bin vals=() i v extra=()
  bin=$(server_bin "$s")
  [[ -n $bin ]] || { RES[$w,$s]=skip; return 0; }
  [[ $s == ours ]] && extra=(--workers "${BENCH_WORKERS:-1}")
  start_server "$TMP/$s.$w.log" "$SRV1" "$bin" --port 0 "${extra[@]}" || { RES[$w,$s]=FAIL; return 1; }
  for ((i = 1; i <= REPS; i++)); do
    # shellcheck disable=SC2046  # the workload arguments are meant to split
    v=$(run_client $(workload_args "$w") $HANDSHAKE --port "$SRV_PORT")
    log "$w $s run $i: $v"
    vals+=("$v")
  done
  stop_server
  RSS[$w,$s]=$SRV_RSS
  RES[$w,$s]=$(median "${vals[@]}")
  [[ ${RES[$w,$s]} != FAIL ]]
}

run_line_workloads() {
  local w s ok=0
  for s in "${LINE_SERVERS[@]}"; do
    [[ -n $(server_bin "$s") ]] || note "$s: server binary not built, skipped"
  done
  for w in "${LINE_WORKLOADS[@]}"; do
    selected "$w" || continue
    RAN_LINE+=("$w")
    for s in "${LINE_SERVERS[@]}"; do bench_line "$w" "$s" || ok=1; done
  done
  return $ok
}
