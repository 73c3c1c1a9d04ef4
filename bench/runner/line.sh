# Line-protocol workloads for run.sh (sourced).

LINE_SERVERS=(ours libevent asio epoll)
LINE_WORKLOADS=(W1 W5 W2 W3a W3b W4)  # W5 is W1 plus idle connections: shown next to it
CLIENT_TIMEOUT=240                    # outer bound; loadgen bounds itself at 200 s

selected() { [[ -z $ONLY || ",${ONLY^^}," == *",${1^^},"* ]]; }

server_bin() {
  case $1 in
    ours) find_bin linebench_server ;;
    notrace) find_bin linebench_server_notrace ;;
    *) find_bin "$1_server" ;;
  esac
}

workload_label() {
  case $1 in
    W1) echo "W1 ping-pong, 50 conns, 1 in flight each" ;;
    W5) echo "W5 = W1 with $IDLE idle conns open" ;;
    W2) echo "W2 ping, 50 conns, 16 pipelined each" ;;
    W3a) echo "W3a ingest $INGEST_MIB MiB of 64 B lines, 1 conn" ;;
    W3b) echo "W3b ingest 8 conns x $INGEST_MIB MiB at once" ;;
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
    W3b) echo "--mode ingest --conns 8 --mib $INGEST_MIB" ;;
    W4) echo "--mode egress --conns 1 --blob $BLOB" ;;
  esac
}

# Runs loadgen once, on as many threads as it has CPUs; prints its value, or
# FAIL. loadgen itself verifies every reply and the final counts.
run_client() {
  local out rc line
  pin_prefix "$CLI1"
  out=$(timeout -k 5 "$CLIENT_TIMEOUT" "${PIN[@]}" "$LOADGEN" --timeout 200 \
    --threads "$(cpu_count "$CLI1")" "$@" 2>"$TMP/client.err")
  rc=$?
  line=$(grep '^RESULT ' <<<"$out" | head -n 1)
  if ((rc != 0)) || [[ $line != *" ok=1 "* ]]; then
    log "client failed (rc=$rc): $(tail -n 3 "$TMP/client.err" | tr '\n' ' ') $line"
    echo FAIL
    return
  fi
  sed 's/.* value=\([0-9.]*\) .*/\1/' <<<"$line"
}

# One run of workload w against server s on a fresh server process; appends
# the value to VALS[w,s] and keeps the largest peak RSS seen in RSS[w,s].
bench_line_once() {
  local w=$1 s=$2 round=$3 bin v extra=()
  bin=$(server_bin "$s")
  [[ $s == ours ]] && extra=(--workers "$WORKERS")
  if ! start_server "$TMP/$s.$w.log" "$SRV1" "$bin" --port 0 "${extra[@]}"; then
    VALS[$w,$s]+=" FAIL"
    return 1
  fi
  # shellcheck disable=SC2046,SC2086  # the workload arguments (and an empty HANDSHAKE) split
  v=$(run_client $(workload_args "$w") $HANDSHAKE --port "$SRV_PORT")
  stop_server
  log "$w $s round $round: $v (peak RSS ${SRV_RSS} KiB)"
  VALS[$w,$s]+=" $v"
  ((${SRV_RSS:-0} > ${RSS[$w,$s]:-0})) && RSS[$w,$s]=$SRV_RSS
  [[ $v != FAIL ]]
}

# Rounds on the outside: each round runs every server once, so slow drift in
# the machine's load spreads over all servers instead of landing on one.
run_line_workloads() {
  local w s round ok=0 present=() servers
  declare -gA VALS=()
  for s in "${LINE_SERVERS[@]}" notrace; do
    if [[ -n $(server_bin "$s") ]]; then present+=("$s"); else note "$s: server binary not built, skipped"; fi
  done
  for w in "${LINE_WORKLOADS[@]}"; do
    selected "$w" || continue
    RAN_LINE+=("$w")
    # Our server without trace sites runs W1 only, beside the others.
    servers=()
    for s in "${present[@]}"; do [[ $s != notrace || $w == W1 ]] && servers+=("$s"); done
    for ((round = 1; round <= ROUNDS; round++)); do
      for s in "${servers[@]}"; do bench_line_once "$w" "$s" "$round" || ok=1; done
    done
    for s in "${servers[@]}"; do
      # shellcheck disable=SC2086  # one value per word
      RES[$w,$s]=$(median ${VALS[$w,$s]})
    done
  done
  return $ok
}
