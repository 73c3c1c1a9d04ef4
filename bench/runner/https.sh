# H2: HTTPS, our httpd example against nginx with the same certificate and
# file (sourced). Two figures per server and worker count: wrk keep-alive
# GETs of the 1 KiB file over TLS (records, no sendfile), and full TLS
# handshakes per second from openssl s_time -new (a new session every
# connection, nothing resumed), with two s_time processes per worker.

HTTPS_WORKERS=(1 4)

# An ECDSA P-256 certificate for 127.0.0.1, made for this run in $TMP.
make_tls_files() {
  TLS_DIR=$TMP/tls
  mkdir -p "$TLS_DIR"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -keyout "$TLS_DIR/key.pem" -out "$TLS_DIR/cert.pem" -subj /CN=127.0.0.1 \
    -addext "subjectAltName=IP:127.0.0.1" >/dev/null 2>&1 || return 1
  chmod 755 "$TLS_DIR"
  chmod 644 "$TLS_DIR/cert.pem" "$TLS_DIR/key.pem"  # nginx workers drop root
}

# As nginx is deployed for TLS: a shared session cache, keep-alive, TLS 1.2
# and 1.3, HTTP/1.1 (ALPN), access log off like our --quiet.
write_nginx_tls_conf() {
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
  sendfile off;  # nothing to gain under TLS: records are sealed in user space
  open_file_cache max=1000;  # as in H1, and as our httpd's open-file cache
  keepalive_requests 100000000;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  ssl_protocols TLSv1.2 TLSv1.3;
  ssl_session_cache shared:SSL:10m;
  ssl_session_timeout 10m;
  server {
    listen 127.0.0.1:$port ssl;
    ssl_certificate $TLS_DIR/cert.pem;
    ssl_certificate_key $TLS_DIR/key.pem;
    root $WWW;
  }
}
CONF
}

start_nginx_tls() {
  local workers=$1 cpus=$2 dir=$TMP/nginx-tls.$1 port
  port=$(free_port) || return 1
  mkdir -p "$dir"
  write_nginx_tls_conf "$dir" "$workers" "$port"
  pin_prefix "$cpus"
  "${PIN[@]}" nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" >"$dir/out.log" 2>&1 &
  SRV_PID=$!
  PIDS+=("$SRV_PID")
  SRV_PORT=$port
  wait_for_port "$port" && return 0
  log "nginx (TLS) did not start"; tail -n 5 "$dir/error.log" "$dir/out.log" >&2
  stop_server
  return 1
}

# httpd announces its plain port first and the HTTPS one after it.
start_httpd_tls() {
  local workers=$1 cpus=$2 out=$TMP/httpd-tls.$1.log i
  start_server "$out" "$cpus" "$HTTPD" --root "$WWW" --port 0 --quiet --workers "$workers" \
    --tls-cert "$TLS_DIR/cert.pem" --tls-key "$TLS_DIR/key.pem" --tls-port 0 || return 1
  for ((i = 0; i < 100; i++)); do
    SRV_PORT=$(sed -n 's/^listening on .*:\([0-9][0-9]*\) (https)$/\1/p' "$out" | head -n 1)
    [[ -n $SRV_PORT ]] && return 0
    sleep 0.05
  done
  log "httpd did not announce its https port"
  stop_server
  return 1
}

serves_file_tls() {
  curl -s --max-time 5 --cacert "$TLS_DIR/cert.pem" "https://127.0.0.1:$SRV_PORT/1k.html" |
    cmp -s - "$WWW/1k.html"
}

run_wrk_tls() {
  local out
  pin_prefix "$CLI4"
  out=$(timeout -k 5 $((H1_SECS + 30)) "${PIN[@]}" wrk -t "$(wrk_threads)" -c 100 -d "${H1_SECS}s" \
    "https://127.0.0.1:$SRV_PORT/1k.html" 2>&1)
  if (($? != 0)) || grep -qE 'Non-2xx|Socket errors' <<<"$out"; then
    log "wrk (https) failed: $(tail -n 4 <<<"$out" | tr '\n' ' ')"
    echo FAIL
    return
  fi
  awk '/^Requests\/sec:/ {print $2}' <<<"$out"
}

# Full handshakes per second: 2 x workers s_time clients side by side, each
# making new sessions one after another for H1_SECS seconds; their
# connection counts are summed.
run_handshakes() {
  local workers=$1 clients i total=0 secs=$H1_SECS out
  clients=$((2 * workers))
  pin_prefix "$CLI4"
  for ((i = 0; i < clients; i++)); do
    timeout -k 5 $((secs + 30)) "${PIN[@]}" openssl s_time -connect "127.0.0.1:$SRV_PORT" -new \
      -time "$secs" >"$TMP/s_time.$i" 2>&1 &
  done
  wait  # the s_time clients: this runs in a subshell of its own
  for ((i = 0; i < clients; i++)); do
    out=$(sed -n 's/^\([0-9][0-9]*\) connections in \([0-9.]*\) real seconds.*/\1 \2/p' \
      "$TMP/s_time.$i" | head -n 1)
    [[ -n $out ]] || { log "s_time failed: $(tail -n 3 "$TMP/s_time.$i" | tr '\n' ' ')"; echo FAIL; return; }
    total=$(awk -v t="$total" -v n="${out% *}" -v s="${out#* }" 'BEGIN {printf("%.1f", t + n / s)}')
  done
  echo "$total"
}

bench_https_once() {
  local s=$1 n=$2 round=$3 cpus v h
  cpus=$([[ -n $SRV4 ]] && first_cpus "$n" "$SRV4")
  if [[ $s == nginx ]]; then start_nginx_tls "$n" "$cpus"; else start_httpd_tls "$n" "$cpus"; fi ||
    { SVALS[$s,$n]+=" FAIL"; TVALS[$s,$n]+=" FAIL"; return 1; }
  if serves_file_tls; then
    v=$(run_wrk_tls)
    h=$(run_handshakes "$n")
  else
    log "$s does not serve the test file correctly over TLS"
    v=FAIL h=FAIL
  fi
  stop_server
  log "H2 $s workers=$n round $round: $v req/s, $h handshakes/s (peak RSS ${SRV_RSS} KiB)"
  SVALS[$s,$n]+=" $v"
  TVALS[$s,$n]+=" $h"
  ((${SRV_RSS:-0} > ${SRSS[$s,$n]:-0})) && SRSS[$s,$n]=$SRV_RSS
  [[ $v != FAIL && $h != FAIL ]]
}

run_https_workload() {
  selected H2 || return 0
  command -v wrk >/dev/null || { note "wrk not installed: H2 skipped"; return 0; }
  command -v curl >/dev/null || { note "curl not installed: H2 skipped"; return 0; }
  command -v openssl >/dev/null || { note "openssl not installed: H2 skipped"; return 0; }
  HTTPD=$(find_httpd)
  local s n round ok=0 present=()
  declare -gA SVALS=() TVALS=() SRES=() TRES=() SRSS=()
  for s in "${HTTP_SERVERS[@]}"; do
    if http_available "$s"; then present+=("$s"); else note "$s not available: H2 runs without it"; fi
  done
  make_www
  make_tls_files || { note "could not make a certificate: H2 skipped"; return 1; }
  RAN_HTTPS=1
  for ((round = 1; round <= ROUNDS; round++)); do
    for n in "${HTTPS_WORKERS[@]}"; do
      for s in "${present[@]}"; do bench_https_once "$s" "$n" "$round" || ok=1; done
    done
  done
  for n in "${HTTPS_WORKERS[@]}"; do
    for s in "${present[@]}"; do
      # shellcheck disable=SC2086  # one value per word
      SRES[$s,$n]=$(median ${SVALS[$s,$n]})
      # shellcheck disable=SC2086
      TRES[$s,$n]=$(median ${TVALS[$s,$n]})
    done
  done
  return $ok
}
