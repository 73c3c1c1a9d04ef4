# Line-protocol workloads for run.sh (sourced).

# Our server once per backend of the library: "ours" waits on epoll (the
# default), ours_io_uring is the same binary with ASYNCHAT_BACKEND=io_uring
# (when the build has that backend).
LINE_SERVERS=(ours ours_io_uring libevent asio asio_drain epoll)
# The peers the "best peer" ratio takes the better of (epoll is the ceiling).
LIBRARY_PEERS=(libevent asio asio_drain)
LINE_WORKLOADS=(W1 W5 W2 W3a W3b W4)  # W5 is W1 plus idle connections: shown next to it
CLIENT_TIMEOUT=240                    # outer bound; loadgen bounds itself at 200 s
SCALE_WORKERS=(1 2 4)                 # W1S: W1 against our server with this many workers

# Variants of our server that run beside the others on some workloads only:
# without trace sites on W1, with in-place framing on the ingest workloads.
# With BENCH_BEFORE set to another build's linebench_server, that binary
# runs beside ours in both modes (before, inplace_before): a before/after
# comparison in the same rounds as the peers.
variant_runs() {
  case $1 in
    notrace) [[ $2 == W1 ]] ;;
    inplace | inplace_before) [[ $2 == W3a || $2 == W3b ]] ;;
    *) return 0 ;;
  esac
}

selected() { [[ -z $ONLY || ",${ONLY^^}," == *",${1^^},"* ]]; }

has_io_uring() { grep -qs io_uring "$BUILD/generated/pollers.inc"; }

server_bin() {
  case $1 in
    ours) find_bin linebench_server ;;
    ours_io_uring) has_io_uring && find_bin linebench_server ;;
    notrace) find_bin linebench_server_notrace ;;
    inplace) find_bin linebench_server ;;
    before | inplace_before) [[ -x ${BENCH_BEFORE:-} ]] && echo "$BENCH_BEFORE" ;;
    *) find_bin "$1_server" ;;
  esac
}

# The environment variable that picks the backend our server's loops wait
# on (the peers ignore it).
backend_env() {
  case $1 in
    ours_io_uring) echo ASYNCHAT_BACKEND=io_uring ;;
    *) echo ASYNCHAT_BACKEND=epoll ;;
  esac
}

# Whether $1 is our server (on either backend, or a variant).
is_ours() { [[ $1 == ours || $1 == ours_io_uring || $1 == inplace || $1 == *before ]]; }

workload_label() {
  case $1 in
    W1) echo "W1 ping-pong, 50 conns, 1 in flight each" ;;
    W5) echo "W5 = W1 with $IDLE idle conns open" ;;
    W2) echo "W2 ping, 50 conns, 16 pipelined each" ;;
    W3a) echo "W3a ingest $INGEST_MIB MiB of 64 B lines, 1 conn (sendfile client)" ;;
    W3b) echo "W3b ingest 8 conns x $INGEST_MIB MiB at once (sendfile client)" ;;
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
    W3a) echo "--mode ingest --sendfile --conns 1 --mib $INGEST_MIB" ;;
    W3b) echo "--mode ingest --sendfile --conns 8 --mib $INGEST_MIB" ;;
    W4) echo "--mode egress --conns 1 --blob $BLOB" ;;
  esac
}

# Runs loadgen once on CPUs $1, one thread per CPU; prints its value, or
# FAIL, and leaves its RESULT line in $TMP/result.line. loadgen itself
# verifies every reply and the final counts.
run_client_on() {
  local cpus=$1 out rc line
  shift
  pin_prefix "$cpus"
  out=$(timeout -k 5 "$CLIENT_TIMEOUT" "${PIN[@]}" "$LOADGEN" --timeout 200 \
    --threads "$(cpu_count "$cpus")" "$@" 2>"$TMP/client.err")
  rc=$?
  line=$(grep '^RESULT ' <<<"$out" | head -n 1)
  echo "$line" >"$TMP/result.line"
  if ((rc != 0)) || [[ $line != *" ok=1 "* ]]; then
    log "client failed (rc=$rc): $(tail -n 3 "$TMP/client.err" | tr '\n' ' ') $line"
    echo FAIL
    return
  fi
  sed 's/.* value=\([0-9.]*\) .*/\1/' <<<"$line"
}

run_client() { run_client_on "$CLI1" "$@"; }

# A key=value field of the last RESULT line ("" when absent).
result_field() {
  sed -n "s/.* $1=\([-0-9.]*\).*/\1/p" "$TMP/result.line" 2>/dev/null
}

# Bytes per idle connection from the last RESULT line's VmRSS samples: the
# sample named $1 (rss_idle_kib, rss_settled_kib) less rss_base_kib, over
# the idle connections held; FAIL when a sample is missing.
idle_bytes_per_conn() {
  local base with held
  base=$(result_field rss_base_kib) with=$(result_field "$1") held=$(result_field idle)
  if ! is_num "$base" || ! is_num "$with" || ! is_num "$held" || ((held == 0)); then
    echo FAIL
    return
  fi
  awk -v a="$base" -v b="$with" -v n="$held" 'BEGIN {printf("%.0f", (b - a) * 1024 / n)}'
}

# One run of workload w against server s on a fresh server process; appends
# the value to VALS[w,s] and keeps the largest peak RSS seen in RSS[w,s].
# On W5 the client also samples the server's RSS before any connection and
# with the idle connections open: IDLEB[s] gets the bytes per idle connection.
bench_line_once() {
  local w=$1 s=$2 round=$3 bin v extra=() rss=() per=""
  bin=$(server_bin "$s")
  is_ours "$s" && extra=(--workers "$WORKERS")
  [[ $s == inplace* ]] && extra+=(--in-place)
  if ! start_server "$TMP/$s.$w.log" "$SRV1" env "$(backend_env "$s")" "$bin" --port 0 "${extra[@]}"; then
    VALS[$w,$s]+=" FAIL"
    return 1
  fi
  [[ $w == W5 ]] && rss=(--rss-pid "$SRV_PID")
  # shellcheck disable=SC2046,SC2086  # the workload arguments (and an empty HANDSHAKE) split
  v=$(run_client $(workload_args "$w") $HANDSHAKE --port "$SRV_PORT" "${rss[@]}")
  stop_server
  if [[ $w == W5 ]]; then
    per=$([[ $v == FAIL ]] && echo FAIL || idle_bytes_per_conn rss_idle_kib)
    IDLEB_VALS[$s]+=" $per"
    per=", $per B per idle conn"
  fi
  log "$w $s round $round: $v (peak RSS ${SRV_RSS} KiB$per)"
  VALS[$w,$s]+=" $v"
  ((${SRV_RSS:-0} > ${RSS[$w,$s]:-0})) && RSS[$w,$s]=$SRV_RSS
  [[ $v != FAIL ]]
}

# The idle connections alone (loadgen --mode idle), held IDLE_SETTLE seconds
# and the server's RSS sampled again: whether a server gives memory back
# from connections that stay idle (Redis trims idle clients' query buffers
# after a few seconds). Every line server and redis-server, once each.
bench_idle_settled_once() {
  local s=$1 bin v at settled
  if [[ $s == redis ]]; then
    start_redis "$SRV1" || { IDLEB[$s]=FAIL IDLES[$s]=FAIL; return 1; }
  else
    bin=$(server_bin "$s")
    start_server "$TMP/$s.idle.log" "$SRV1" env "$(backend_env "$s")" "$bin" --port 0 ||
      { IDLES[$s]=FAIL; return 1; }
  fi
  v=$(run_client --mode idle --idle "$IDLE" --rss-pid "$SRV_PID" --settle "$IDLE_SETTLE" --port "$SRV_PORT")
  stop_server
  if [[ $v == FAIL ]]; then
    at=FAIL settled=FAIL
  else
    at=$(idle_bytes_per_conn rss_idle_kib) settled=$(idle_bytes_per_conn rss_settled_kib)
  fi
  log "idle memory $s: $at B per conn at once, $settled B after ${IDLE_SETTLE}s (peak RSS ${SRV_RSS} KiB)"
  [[ $s == redis ]] && IDLEB[$s]=$at  # redis has no W5 run: its at-once figure comes from here
  IDLES[$s]=$settled
  IDLE_RSS[$s]=$SRV_RSS
  [[ $v != FAIL ]]
}

run_idle_settled() {
  local s ok=0
  for s in "$@"; do bench_idle_settled_once "$s" || ok=1; done
  if redis_available; then
    IDLE_SERVERS+=(redis)
    bench_idle_settled_once redis || ok=1
  else
    note "redis-server not installed: no idle-memory figure for it"
  fi
  return $ok
}

# Rounds on the outside: each round runs every server once, so slow drift in
# the machine's load spreads over all servers instead of landing on one.
run_line_workloads() {
  local w s round ok=0 present=() servers
  declare -gA VALS=() IDLEB_VALS=()
  for s in "${LINE_SERVERS[@]}" notrace inplace before inplace_before; do
    if [[ -n $(server_bin "$s") ]]; then
      present+=("$s")
    elif [[ $s != *before ]]; then
      note "$s: server binary not built, skipped"
    fi
  done
  for w in "${LINE_WORKLOADS[@]}"; do
    selected "$w" || continue
    RAN_LINE+=("$w")
    servers=()
    for s in "${present[@]}"; do variant_runs "$s" "$w" && servers+=("$s"); done
    for ((round = 1; round <= ROUNDS; round++)); do
      for s in "${servers[@]}"; do bench_line_once "$w" "$s" "$round" || ok=1; done
    done
    for s in "${servers[@]}"; do
      # shellcheck disable=SC2086  # one value per word
      RES[$w,$s]=$(median ${VALS[$w,$s]})
    done
    if [[ $w == W5 ]]; then
      IDLE_SERVERS=("${servers[@]}")
      # shellcheck disable=SC2086
      for s in "${servers[@]}"; do IDLEB[$s]=$(median ${IDLEB_VALS[$s]}); done
      run_idle_settled "${servers[@]}" || ok=1
    fi
  done
  return $ok
}

# W1S: W1 against our server with 1, 2 and 4 workers (--workers N), pinned
# to the first N of the HTTP server CPUs, the client on the four wrk CPUs
# with a thread each, so that neither side's CPU count is what levels off.
run_scaling_workload() {
  selected W1S || return 0
  local bin n round ok=0 cpus v have
  bin=$(server_bin ours)
  [[ -n $bin ]] || { note "linebench_server not built: W1S skipped"; return 0; }
  declare -gA SVALS_W=()
  have=$(cpu_count "$SRV4")
  [[ -z $SRV4 ]] || ((have >= 4)) ||
    note "W1S: only $have server CPUs to pin to: more workers than CPUs share them"
  RAN_SCALE=1
  for ((round = 1; round <= ROUNDS; round++)); do
    for n in "${SCALE_WORKERS[@]}"; do
      cpus=$([[ -n $SRV4 ]] && first_cpus "$n" "$SRV4")
      SCALE_CPUS[$n]=${cpus:-none}
      if ! start_server "$TMP/ours.W1S.$n.log" "$cpus" "$bin" --port 0 --workers "$n"; then
        SVALS_W[$n]+=" FAIL"
        ok=1
        continue
      fi
      # shellcheck disable=SC2046,SC2086
      v=$(run_client_on "${CLI4:-$CLI1}" $(workload_args W1) $HANDSHAKE --port "$SRV_PORT")
      stop_server
      log "W1S ours workers=$n round $round: $v (peak RSS ${SRV_RSS} KiB)"
      SVALS_W[$n]+=" $v"
      ((${SRV_RSS:-0} > ${SCALE_RSS[$n]:-0})) && SCALE_RSS[$n]=$SRV_RSS
      [[ $v != FAIL ]] || ok=1
    done
  done
  # shellcheck disable=SC2086
  for n in "${SCALE_WORKERS[@]}"; do SCALE[$n]=$(median ${SVALS_W[$n]}); done
  return $ok
}
