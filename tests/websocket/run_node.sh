#!/usr/bin/env bash
# Runs a Node test script with the npm package it needs (the ws package as a
# WebSocket peer, puppeteer-core to drive Chromium), installed once into the
# build tree (NODE_DIR/node_modules) with npm; concurrent runs wait for one
# another's install.
#
#   run_node.sh NODE_DIR PACKAGE@VERSION SCRIPT ARGS...
#
# Exits 77 (skipped) when node or npm is missing; a failed install fails.
set -euo pipefail
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "SKIP: these tests need node and npm, to run $2 from npm"
  exit 77
fi
node_dir=$1
package=$2
shift 2
mkdir -p "$node_dir"
(
  flock 9
  if [ ! -f "$node_dir/node_modules/${package%@*}/package.json" ]; then
    npm install --prefix "$node_dir" --no-audit --no-fund --loglevel=error "$package" >&2
  fi
) 9>"$node_dir/.install-lock"
NODE_PATH="$node_dir/node_modules" exec node "$@"
