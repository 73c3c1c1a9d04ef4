# W6: many active connections, our line server against Redis (sourced).
# redis-benchmark -t ping_inline sends inline PINGs ("PING\r\n", one in
# flight per connection), the line protocol our linebench_server answers
# with +PONG as Redis does, so one client drives both. Both servers run one
# thread (Redis's event loop; our server with --workers 1) on the same one
# CPU; redis-benchmark runs 4 threads on the 4 client CPUs. Besides req/s,
# the server's CPU time per request: utime + stime from /proc/PID/stat
# before and after the run, over the requests.

W6_SERVERS=(ours ours_io_uring redis)

redis_available() { command -v redis-server >/dev/null; }

# Redis as a cache is run: no snapshots, no append-only file, its files in
# a folder of its own under $TMP; the accept queue as long as our server's
# (1024; Redis's default is 511), so neither drops connects the other takes.
start_redis() {
  local cpus=$1 dir=$TMP/redis port
  port=$(free_port) || return 1
  mkdir -p "$dir"
  pin_prefix "$cpus"
  "${PIN[@]}" redis-server --bind 127.0.0.1 --port "$port" --save "" --appendonly no \
    --daemonize no --dir "$dir" --tcp-backlog 1024 --logfile "" >"$dir/out.log" 2>&1 &
  SRV_PID=$!
  PIDS+=("$SRV_PID")
  SRV_PORT=$port
  wait_for_port "$port" && answers_pong "$port" && return 0
  log "redis-server did not start"
  tail -n 5 "$dir/out.log" >&2
  stop_server
  return 1
}

# Our server gets a second start if its first does not answer: one start
# once failed so in a full run, not reproduced since; the sockets on its
# port are printed so that the next one explains itself.
start_w6_server() {
  local s=$1 attempt
  if [[ $s == redis ]]; then start_redis "$SRV1"; return; fi
  for attempt in 1 2; do
    start_server "$TMP/$s.W6.log" "$SRV1" env "$(backend_env "$s")" "$(server_bin "$s")" \
      --port 0 --workers 1 || return 1
    answers_pong "$SRV_PORT" && return 0
    log "linebench_server ($s) on port $SRV_PORT does not answer PING (start $attempt); its port:"
    ss -tanp "( sport = :$SRV_PORT or dport = :$SRV_PORT )" >&2
    tail -n 5 "$TMP/$s.W6.log" >&2
    stop_server
  done
  return 1
}

# One redis-benchmark run with $1 connections and $2 requests; prints
# requests/s (its CSV "rps" column) or FAIL. It reports no error replies
# in CSV mode, so any line on standard error other than the notice that
# our server has no CONFIG GET fails the run.
run_redis_benchmark() {
  local conns=$1 requests=$2 out rc rps
  pin_prefix "$CLI4"
  out=$(timeout -k 5 "$CLIENT_TIMEOUT" "${PIN[@]}" redis-benchmark -h 127.0.0.1 -p "$SRV_PORT" \
    -t ping_inline -c "$conns" -n "$requests" --threads 4 --csv 2>"$TMP/rb.err")
  rc=$?
  rps=$(awk -F'"' '$2 == "PING_INLINE" {print $4}' <<<"$out" | head -n 1)
  if ((rc != 0)) || ! is_num "$rps" || grep -qv 'Could not fetch server CONFIG' "$TMP/rb.err"; then
    log "redis-benchmark failed (rc=$rc): $(tail -n 3 "$TMP/rb.err" | tr '\n' ' ') $(tail -n 2 <<<"$out" | tr '\n' ' ')"
    echo FAIL
    return
  fi
  echo "$rps"
}

bench_w6_once() {
  local s=$1 c=$2 round=$3 v t0 t1 cpu=FAIL
  if ! start_w6_server "$s"; then
    W6VALS[$s,$c]+=" FAIL"
    W6CVALS[$s,$c]+=" FAIL"
    return 1
  fi
  t0=$(cpu_ticks "$SRV_PID")
  v=$(run_redis_benchmark "$c" "$W6_REQUESTS")
  t1=$(cpu_ticks "$SRV_PID")
  stop_server
  if [[ $v != FAIL ]] && is_num "$t0" && is_num "$t1"; then
    cpu=$(awk -v a="$t0" -v b="$t1" -v hz="$CLK_TCK" -v n="$W6_REQUESTS" \
      'BEGIN {printf("%.3f", (b - a) / hz / n * 1e6)}')
  fi
  log "W6 $s -c $c round $round: $v req/s, $cpu us CPU per request (peak RSS ${SRV_RSS} KiB)"
  W6VALS[$s,$c]+=" $v"
  W6CVALS[$s,$c]+=" $cpu"
  ((${SRV_RSS:-0} > ${W6RSS[$s,$c]:-0})) && W6RSS[$s,$c]=$SRV_RSS
  [[ $v != FAIL ]]
}

run_redis_workload() {
  selected W6 || return 0
  command -v redis-benchmark >/dev/null || { note "redis-benchmark not installed (redis-tools): W6 skipped"; return 0; }
  [[ -n $(server_bin ours) ]] || { note "linebench_server not built: W6 skipped"; return 0; }
  local s c round ok=0 present=(ours) limit
  declare -gA W6VALS=() W6CVALS=()
  CLK_TCK=$(getconf CLK_TCK)
  [[ -n $(server_bin ours_io_uring) ]] && present+=(ours_io_uring)
  if redis_available; then present+=(redis); else note "redis-server not installed: W6 runs without it"; fi
  limit=$(ulimit -n)
  W6_RAN_CONNS=()
  for c in "${W6_CONNS[@]}"; do
    if [[ $limit != unlimited ]] && ((c + 100 > limit)); then
      note "RLIMIT_NOFILE is $limit: W6 skips -c $c"
      continue
    fi
    W6_RAN_CONNS+=("$c")
  done
  RAN_W6=1
  for ((round = 1; round <= ROUNDS; round++)); do
    for c in "${W6_RAN_CONNS[@]}"; do
      for s in "${present[@]}"; do bench_w6_once "$s" "$c" "$round" || ok=1; done
    done
  done
  for c in "${W6_RAN_CONNS[@]}"; do
    for s in "${present[@]}"; do
      # shellcheck disable=SC2086  # one value per word
      W6RES[$s,$c]=$(median ${W6VALS[$s,$c]})
      # shellcheck disable=SC2086
      W6CPU[$s,$c]=$(median ${W6CVALS[$s,$c]})
    done
  done
  return $ok
}
