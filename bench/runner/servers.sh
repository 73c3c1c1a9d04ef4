# Server lifecycle for run.sh (sourced). Only PIDs started here are ever
# signalled, and each is forgotten once reaped so a reused PID is never hit.

# Prefix that pins a command to CPU list $1 (nothing when $1 is empty).
pin_prefix() {
  PIN=()
  [[ -n $1 ]] && PIN=(taskset -c "$1")
  return 0
}

forget_pid() {
  local keep=() p
  for p in "${PIDS[@]}"; do [[ $p == "$1" ]] || keep+=("$p"); done
  PIDS=("${keep[@]}")
}

# start_server OUTFILE CPUS CMD...: starts CMD pinned to CPUS, waits for its
# "listening on HOST:PORT" line, sets SRV_PID and SRV_PORT.
start_server() {
  local out=$1 i
  pin_prefix "$2"
  shift 2
  "${PIN[@]}" "$@" >"$out" 2>&1 &  # taskset execs, so $! is the server itself
  SRV_PID=$!
  PIDS+=("$SRV_PID")
  SRV_PORT=
  for ((i = 0; i < 100; i++)); do
    SRV_PORT=$(sed -n 's/^listening on .*:\([0-9][0-9]*\)$/\1/p' "$out" | head -n 1)
    [[ -n $SRV_PORT ]] && return 0
    kill -0 "$SRV_PID" 2>/dev/null || break
    sleep 0.05
  done
  log "server did not announce itself: $*"
  tail -n 5 "$out" >&2
  stop_server
  return 1
}

# A port nothing listens on, for servers that cannot take port 0 and report
# the one they got (nginx, redis-server).
free_port() {
  local p
  for _ in $(seq 50); do
    p=$((20000 + RANDOM % 10000))
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return 0; }
  done
  return 1
}

# Polls until something accepts on port $1 while SRV_PID lives (5 s at most).
wait_for_port() {
  local i
  for ((i = 0; i < 100; i++)); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    kill -0 "$SRV_PID" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}

# Whether the server on port $1 answers an inline PING with +PONG.
answers_pong() {
  local reply
  reply=$(timeout 5 bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$1" && printf "PING\r\n" >&3 &&
    IFS= read -r line <&3 && printf "%s" "$line"' _ "$1" 2>/dev/null)
  [[ $reply == $'+PONG\r' ]]
}

# User plus system CPU time of a process (all its threads), in clock ticks.
cpu_ticks() {
  awk '{sub(/^.*\) /, ""); print $12 + $13}' "/proc/$1/stat" 2>/dev/null
}

# Peak RSS in KiB of a process and its children (nginx, forking servers).
rss_tree() {
  local total=0 p kb
  for p in "$1" $(pgrep -P "$1" 2>/dev/null); do
    kb=$(awk '/^VmHWM:/ {print $2}' "/proc/$p/status" 2>/dev/null)
    total=$((total + ${kb:-0}))
  done
  echo "$total"
}

# Records SRV_RSS, then stops SRV_PID: SIGTERM, up to 5 s grace, SIGKILL.
# Must run in the main shell (not $(...)) so that wait can reap the server.
stop_server() {
  local pid=$SRV_PID i
  SRV_RSS=$(rss_tree "$pid")
  kill -TERM "$pid" 2>/dev/null
  for ((i = 0; i < 50; i++)); do
    [[ $(awk '/^State:/ {print $2}' "/proc/$pid/status" 2>/dev/null) =~ ^(Z|)$ ]] && break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  forget_pid "$pid"
}

# Median of numeric values; FAIL if any run failed.
median() {
  local v
  for v in "$@"; do [[ $v == FAIL ]] && { echo FAIL; return; }; done
  printf '%s\n' "$@" | sort -g | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'
}

# Kills every process started here and removes the scratch folder when the
# runner exits, however it exits.
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do kill -KILL "$pid" 2>/dev/null; done
  rm -rf "$TMP"
}
stop_everything_on_exit() {
  trap cleanup EXIT
  trap 'exit 130' INT TERM
}
