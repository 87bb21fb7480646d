#!/usr/bin/env bash
# Installs everything the project needs from Debian packages. Safe to run again.
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
# php8.2-cli and php8.2-dev build and test the PHP module of php-ext/ (phpize, run-tests.php).
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends \
  g++ clang cmake make pkg-config ca-certificates \
  libyaml-dev libpcre3-dev libssl-dev libhyperscan-dev \
  libgtest-dev libgmock-dev libbenchmark-dev \
  libclang-rt-14-dev python3 xxd valgrind strace \
  php8.2-cli php8.2-dev
