#!/usr/bin/env bash
# Installs everything the project needs from Debian packages. Safe to run again.
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends \
  g++ clang cmake make pkg-config ca-certificates \
  libyaml-dev libpcre3-dev libssl-dev libhyperscan-dev \
  libgtest-dev libgmock-dev libbenchmark-dev \
  libclang-rt-14-dev python3 xxd
