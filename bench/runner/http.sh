# H1: wrk keep-alive GETs of a 1 KiB file, our httpd example against nginx (sourced).

HTTP_SERVERS=(httpd nginx)
HTTP_WORKERS=(1 4)

make_www() {
  WWW=$TMP/www
  mkdir -p "$WWW"
  head -c 1024 /dev/zero | tr '\0' 'a' >"$WWW/1k.html"
  chmod 755 "$TMP" "$WWW"  # nginx workers drop root and must still read the file
  chmod 644 "$WWW/1k.html"
}

# A port nothing listens on; nginx cannot take port 0 and report it.
free_port() {
  local p
  for _ in $(seq 50); do
    p=$((20000 + RANDOM % 10000))
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return 0; }
  done
  return 1
}

write_nginx_conf() {
  local dir=$1 workers=$2 port=$3
  mkdir -p "$dir/tmp"
  cat >"$dir/nginx.conf" <<CONF
worker_processes $workers;
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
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
  local workers=$1 cpus=$2 dir=$TMP/nginx.$1 port i
  port=$(free_port) || return 1
  mkdir -p "$dir"
  write_nginx_conf "$dir" "$workers" "$port"
  pin_prefix "$cpus"
  "${PIN[@]}" nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" >"$dir/out.log" 2>&1 &
  SRV_PID=$!
  PIDS+=("$SRV_PID")
  SRV_PORT=$port
  for ((i = 0; i < 100; i++)); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    kill -0 "$SRV_PID" 2>/dev/null || break
    sleep 0.05
  done
  log "nginx did not start"; tail -n 5 "$dir/error.log" "$dir/out.log" >&2
  stop_server
  return 1
}

start_http() {
  local s=$1 workers=$2 cpus=$3
  if [[ $s == nginx ]]; then start_nginx "$workers" "$cpus"; return; fi
  start_server "$TMP/httpd.$workers.log" "$cpus" "$HTTPD" \
    --root "$WWW" --port 0 --quiet --workers "$workers"
}

# wrk's threads: one per client CPU, at least two. With two threads wrk
# itself tops out near 170k req/s here, below what four workers serve.
wrk_threads() {
  local n
  n=$(cpu_count "$CLI4")
  ((n >= 2)) && echo "$n" || echo 2
}

# One wrk run (100 keep-alive connections, as the usual HTTP server
# comparisons use); prints requests/s, or FAIL on socket errors or non-2xx
# replies.
run_wrk() {
  local out
  pin_prefix "$CLI4"
  out=$(timeout -k 5 $((H1_SECS + 30)) "${PIN[@]}" wrk -t "$(wrk_threads)" -c 100 -d "${H1_SECS}s" \
    "http://127.0.0.1:$SRV_PORT/1k.html" 2>&1)
  if (($? != 0)) || grep -qE 'Non-2xx|Socket errors' <<<"$out"; then
    log "wrk failed: $(tail -n 4 <<<"$out" | tr '\n' ' ')"
    echo FAIL
    return
  fi
  awk '/^Requests\/sec:/ {print $2}' <<<"$out"
}

# Checks the server really serves the file before timing it.
serves_file() {
  curl -s --max-time 5 "http://127.0.0.1:$SRV_PORT/1k.html" | cmp -s - "$WWW/1k.html"
}

# One wrk run against a fresh server s with n workers; appends to HVALS.
bench_http_once() {
  local s=$1 n=$2 round=$3 cpus v
  cpus=$([[ -n $SRV4 ]] && first_cpus "$n" "$SRV4")
  if ! start_http "$s" "$n" "$cpus"; then
    HVALS[$s,$n]+=" FAIL"
    return 1
  fi
  if serves_file; then
    v=$(run_wrk)
  else
    log "$s does not serve the test file correctly"
    v=FAIL
  fi
  stop_server
  log "H1 $s workers=$n round $round: $v (peak RSS ${SRV_RSS} KiB)"
  HVALS[$s,$n]+=" $v"
  ((${SRV_RSS:-0} > ${HRSS[$s,$n]:-0})) && HRSS[$s,$n]=$SRV_RSS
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
  local s n round ok=0 present=()
  declare -gA HVALS=()
  for s in "${HTTP_SERVERS[@]}"; do
    if http_available "$s"; then present+=("$s"); else note "$s not available: H1 runs without it"; fi
  done
  make_www
  RAN_HTTP=1
  for ((round = 1; round <= ROUNDS; round++)); do
    for n in "${HTTP_WORKERS[@]}"; do
      for s in "${present[@]}"; do bench_http_once "$s" "$n" "$round" || ok=1; done
    done
  done
  for n in "${HTTP_WORKERS[@]}"; do
    # shellcheck disable=SC2086  # one value per word
    for s in "${present[@]}"; do HRES[$s,$n]=$(median ${HVALS[$s,$n]}); done
  done
  return $ok
}
