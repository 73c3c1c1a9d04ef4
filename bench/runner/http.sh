# H1: wrk keep-alive GETs of files of 1 KiB, 100 KiB and 1 MiB, our httpd
# example against nginx configured as it is deployed (sourced).

HTTP_SERVERS=(httpd nginx)
HTTP_WORKERS=(1 4)
HTTP_SIZES=(1k 100k 1m)  # file names under $WWW: 1k.html, 100k.html, 1m.html

size_bytes() {
  case $1 in
    1k) echo 1024 ;;
    100k) echo 102400 ;;
    1m) echo 1048576 ;;
  esac
}

size_label() {
  case $1 in
    1k) echo "1 KiB" ;;
    100k) echo "100 KiB" ;;
    1m) echo "1 MiB" ;;
  esac
}

# The files, world-readable in world-searchable folders (nginx's workers
# drop root and run as nobody), read once so that they are in the page
# cache before anything is timed; fincore (util-linux) checks they are
# (it counts whole pages, so a 1 KiB file shows 4 KiB resident).
make_www() {
  local size f res
  WWW=$TMP/www
  mkdir -p "$WWW"
  chmod 755 "$TMP" "$WWW"
  for size in "${HTTP_SIZES[@]}"; do
    f=$WWW/$size.html
    [[ -f $f ]] && continue
    head -c "$(size_bytes "$size")" /dev/zero | tr '\0' 'a' >"$f"
    chmod 644 "$f"
    cat "$f" >/dev/null
    if command -v fincore >/dev/null; then
      res=$(fincore --bytes --noheadings --output RES "$f" 2>/dev/null | tr -d ' ')
      [[ $res =~ ^[0-9]+$ ]] && ((res >= $(size_bytes "$size"))) ||
        note "$f: only ${res:-?} bytes of it in the page cache"
    fi
  done
}

# $4: connections per worker (4096 unless the idle run needs more, with the
# descriptor limit to match, as a deployment holding that many would set).
write_nginx_conf() {
  local dir=$1 workers=$2 port=$3 conns=${4:-4096}
  mkdir -p "$dir/tmp"
  cat >"$dir/nginx.conf" <<CONF
worker_processes $workers;
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
worker_rlimit_nofile $((conns * 2 + 100));
events { worker_connections $conns; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  open_file_cache max=1000;      # as our httpd's open-file cache (1000 files per worker)
  keepalive_requests 100000000;  # as with our httpd, wrk never has to reconnect
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  server {
    listen 127.0.0.1:$port;
    root $WWW;
  }
}
CONF
}

# nginx prints nothing when ready, so the port is polled instead.
start_nginx() {
  local workers=$1 cpus=$2 dir=$TMP/nginx.$1 port
  port=$(free_port) || return 1
  mkdir -p "$dir"
  write_nginx_conf "$dir" "$workers" "$port" "${3:-4096}"
  pin_prefix "$cpus"
  "${PIN[@]}" nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" >"$dir/out.log" 2>&1 &
  SRV_PID=$!
  PIDS+=("$SRV_PID")
  SRV_PORT=$port
  wait_for_port "$port" && return 0
  log "nginx did not start"; tail -n 5 "$dir/error.log" "$dir/out.log" >&2
  stop_server
  return 1
}

# $4, for the idle memory runs: nginx's worker_connections, and httpd keeps
# idle connections as long as nginx does (its keepalive_timeout, 75 s by
# default), so that neither starts closing them while they are held.
start_http() {
  local s=$1 workers=$2 cpus=$3 idle=()
  if [[ $s == nginx ]]; then start_nginx "$workers" "$cpus" "${4:-4096}"; return; fi
  [[ -n ${4:-} ]] && idle=(--idle-timeout 75)
  start_server "$TMP/httpd.$workers.log" "$cpus" "$HTTPD" \
    --root "$WWW" --port 0 --quiet --workers "$workers" "${idle[@]}"
}

# wrk's threads: one per client CPU, at least two. With two threads wrk
# itself tops out near 170k req/s here, below what four workers serve.
wrk_threads() {
  local n
  n=$(cpu_count "$CLI4")
  ((n >= 2)) && echo "$n" || echo 2
}

# One wrk run for file $1 (100 keep-alive connections, as the usual HTTP
# server comparisons use); prints requests/s, or FAIL on socket errors or
# non-2xx replies.
run_wrk() {
  local out
  pin_prefix "$CLI4"
  out=$(timeout -k 5 $((H1_SECS + 30)) "${PIN[@]}" wrk -t "$(wrk_threads)" -c 100 -d "${H1_SECS}s" \
    "http://127.0.0.1:$SRV_PORT/$1.html" 2>&1)
  if (($? != 0)) || grep -qE 'Non-2xx|Socket errors' <<<"$out"; then
    log "wrk failed: $(tail -n 4 <<<"$out" | tr '\n' ' ')"
    echo FAIL
    return
  fi
  awk '/^Requests\/sec:/ {print $2}' <<<"$out"
}

# Checks the server really serves file $1 before timing it (which also
# shows nginx's workers may read it).
serves_file() {
  curl -s --max-time 5 "http://127.0.0.1:$SRV_PORT/$1.html" | cmp -s - "$WWW/$1.html"
}

# One wrk run for file size z against a fresh server s with n workers;
# appends to HVALS.
bench_http_once() {
  local s=$1 z=$2 n=$3 round=$4 cpus v
  cpus=$([[ -n $SRV4 ]] && first_cpus "$n" "$SRV4")
  if ! start_http "$s" "$n" "$cpus"; then
    HVALS[$s,$z,$n]+=" FAIL"
    return 1
  fi
  if serves_file "$z"; then
    v=$(run_wrk "$z")
  else
    log "$s does not serve $z.html correctly"
    v=FAIL
  fi
  stop_server
  log "H1 $s $z workers=$n round $round: $v (peak RSS ${SRV_RSS} KiB)"
  HVALS[$s,$z,$n]+=" $v"
  ((${SRV_RSS:-0} > ${HRSS[$s,$z,$n]:-0})) && HRSS[$s,$z,$n]=$SRV_RSS
  [[ $v != FAIL ]]
}

http_available() {
  if [[ $1 == httpd ]]; then [[ -x $HTTPD ]]; else command -v nginx >/dev/null; fi
}

run_http_workload() {
  selected H1 || return 0
  command -v wrk >/dev/null || { note "wrk not installed: H1 skipped"; return 0; }
  command -v curl >/dev/null || { note "curl not installed: H1 skipped"; return 0; }
  HTTPD=$(find_httpd)
  local s z n round ok=0 present=()
  declare -gA HVALS=()
  for s in "${HTTP_SERVERS[@]}"; do
    if http_available "$s"; then present+=("$s"); else note "$s not available: H1 runs without it"; fi
  done
  make_www
  RAN_HTTP=1
  # Each round runs every server, size and worker count once, on fresh
  # processes, so drift in the machine's load spreads over all of them.
  for ((round = 1; round <= ROUNDS; round++)); do
    for z in "${HTTP_SIZES[@]}"; do
      for n in "${HTTP_WORKERS[@]}"; do
        for s in "${present[@]}"; do bench_http_once "$s" "$z" "$n" "$round" || ok=1; done
      done
    done
  done
  for z in "${HTTP_SIZES[@]}"; do
    for n in "${HTTP_WORKERS[@]}"; do
      # shellcheck disable=SC2086  # one value per word
      for s in "${present[@]}"; do HRES[$s,$z,$n]=$(median ${HVALS[$s,$z,$n]}); done
    done
  done
  run_http_idle || ok=1
  return $ok
}

# The process whose memory the idle connections grow: nginx's one worker
# (its master holds none of them), httpd itself.
http_memory_pid() {
  local child
  if [[ $1 == nginx ]]; then
    for _ in $(seq 50); do
      child=$(pgrep -P "$SRV_PID" | head -n 1)
      [[ -n $child ]] && { echo "$child"; return 0; }
      sleep 0.1
    done
  fi
  echo "$SRV_PID"
}

# Memory per idle keep-alive connection: IDLE connections each GET the 1 KiB
# file once (its whole response read) and stay open; (VmRSS then - VmRSS
# before) / IDLE, at once and after IDLE_SETTLE s. One worker each, ROUNDS
# times, servers taking turns; cells are medians.
run_http_idle() {
  local s round v pid present=() ok=0
  declare -gA HIDLE_VALS=() HIDLE_SETTLED_VALS=()
  for s in "${HTTP_SERVERS[@]}"; do http_available "$s" && present+=("$s"); done
  for ((round = 1; round <= ROUNDS; round++)); do
    for s in "${present[@]}"; do
      if ! start_http "$s" 1 "$SRV1" $((IDLE + 1000)); then
        HIDLE_VALS[$s]+=" FAIL"
        ok=1
        continue
      fi
      pid=$(http_memory_pid "$s")
      v=$(run_client --mode idle --http /1k.html --idle "$IDLE" --rss-pid "$pid" \
        --settle "$IDLE_SETTLE" --port "$SRV_PORT")
      stop_server
      if [[ $v == FAIL ]]; then
        HIDLE_VALS[$s]+=" FAIL" HIDLE_SETTLED_VALS[$s]+=" FAIL"
        ok=1
        continue
      fi
      HIDLE_VALS[$s]+=" $(idle_bytes_per_conn rss_idle_kib)"
      HIDLE_SETTLED_VALS[$s]+=" $(idle_bytes_per_conn rss_settled_kib)"
      log "idle keep-alive memory $s round $round: ${HIDLE_VALS[$s]##* } B per conn"
    done
  done
  # shellcheck disable=SC2086  # one value per word
  for s in "${present[@]}"; do
    HIDLE[$s]=$(median ${HIDLE_VALS[$s]})
    HIDLE_SETTLED[$s]=$(median ${HIDLE_SETTLED_VALS[$s]})
  done
  RAN_HTTP_IDLE=1
  return $ok
}
