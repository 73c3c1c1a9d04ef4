#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when run as root
# and something is missing; otherwise says what to install.
set -euo pipefail
# --build: just the compiler and CMake; default: everything the tests use;
# --bench: also the benchmark peers.
packages=(cmake make g++ libssl-dev)
if [ "${1:-}" != "--build" ]; then
  packages+=(clang libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev pkg-config liburing-dev
             python3 curl netcat-openbsd apache2-utils wrk procps chromium fonts-dejavu-core
             openssl redis-server redis-tools iproute2 nftables dpkg-dev file)
  # The WebSocket and browser tests run Node.js; a machine that has its own
  # node and npm keeps them.
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    packages+=(nodejs npm)
  fi
fi
if [ "${1:-}" = "--bench" ]; then
  packages+=(libevent-dev libboost-dev nginx-light util-linux linux-perf redis-server redis-tools
             python3-matplotlib)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
else
  echo "missing packages: ${missing[*]}" >&2
  echo "install them with: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
