#!/usr/bin/env bash
# Runs a Node test script against the ws package, installed once into the
# build tree (NODE_DIR/node_modules) with npm; concurrent runs wait for one
# another's install.
#
#   run_node.sh NODE_DIR SCRIPT ARGS...
#
# Exits 77 (skipped) when node or npm is missing; a failed install fails.
set -euo pipefail
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "SKIP: these tests need node and npm, to run the ws package as the peer"
  exit 77
fi
node_dir=$1
shift
mkdir -p "$node_dir"
(
  flock 9
  if [ ! -f "$node_dir/node_modules/ws/package.json" ]; then
    npm install --prefix "$node_dir" --no-audit --no-fund --loglevel=error ws@8 >&2
  fi
) 9>"$node_dir/.install-lock"
NODE_PATH="$node_dir/node_modules" exec node "$@"
