# Build helpers for run.sh (sourced).

log() { echo "[bench] $*" >&2; }
note() {
  NOTES+=("$*")
  log "note: $*"
}

# Configures and builds one tree; when the whole build fails (say the library
# is mid-change) it still builds the benchmark targets that can be built.
build_tree() {
  local src=$1 dir=$2 t
  shift 2
  log "configuring $src in $dir"
  if ! cmake -S "$src" -B "$dir" -DCMAKE_BUILD_TYPE=Release "$@" >"$TMP/cmake.log" 2>&1; then
    tail -n 20 "$TMP/cmake.log" >&2
    return 1
  fi
  log "building (log: $dir/bench-build.log)"
  cmake --build "$dir" -j "$BUILD_JOBS" >"$dir/bench-build.log" 2>&1 && return 0
  note "full build in $dir failed; built the benchmark targets one by one"
  for t in loadgen epoll_server libevent_server asio_server linebench_server micro_bench httpd; do
    cmake --build "$dir" -j "$BUILD_JOBS" --target "$t" >>"$dir/bench-build.log" 2>&1 ||
      log "target $t did not build"
  done
}

# Prefers the whole project (which brings our server and httpd); falls back
# to bench/ on its own, which still gives the load client and the peers.
build_all() {
  if [[ -f $ROOT/CMakeLists.txt ]]; then
    build_tree "$ROOT" "$BUILD" -DASYNCHAT_BUILD_BENCHMARKS=ON -DASYNCHAT_BUILD_TESTS=OFF
  fi
  [[ -n $(find_bin loadgen) ]] && return 0
  note "the project build gave no benchmark targets; built bench/ on its own"
  build_tree "$BENCH" "$BUILD/standalone"
}

find_bin() {
  local d
  for d in "$BUILD/bench" "$BUILD/standalone"; do
    [[ -x $d/$1 ]] && { echo "$d/$1"; return 0; }
  done
  return 0
}

# The HTTP example, built by the project tree when it exists; empty if not.
find_httpd() {
  local f=$BUILD/examples/httpd/httpd
  [[ -x $f ]] && echo "$f"
  return 0
}
