#!/usr/bin/env bash
# Installs everything the project needs from Debian packages. Safe to run again.
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

# Packages with a system service (php8.2-fpm, nginx-light) must not start it: the tests
# start their own instances with their own configuration. A policy-rc.d that refuses every
# action keeps the maintainer scripts from starting anything while apt runs; one that was
# already there is put back afterwards.
policy=/usr/sbin/policy-rc.d
saved=""
restore_policy() {
  if [ -n "$saved" ]; then $SUDO mv -f "$saved" "$policy"; else $SUDO rm -f "$policy"; fi
}
if [ -e "$policy" ]; then
  saved=$($SUDO mktemp "$policy.saved.XXXXXX")
  $SUDO cp -p "$policy" "$saved"
fi
trap restore_policy EXIT
printf '#!/bin/sh\n# Installing for the test suite: start no service.\nexit 101\n' | $SUDO tee "$policy" >/dev/null
$SUDO chmod 755 "$policy"

# php8.2-cli and php8.2-dev build and test the PHP module of php-ext/ (phpize, run-tests.php);
# php8.2-fpm, nginx-light and curl serve it in the web-stack tests, wrk loads it in the
# benchmarks; util-linux gives unshare for the syslog test; groff-base checks the manual
# pages of the tools; clang with libclang-rt-14-dev builds the sanitizer pass of the suite
# and the fuzz targets; clang-format checks the formatting (scripts/check-format.sh) and
# clang-tidy runs the static checks (scripts/run-tidy.sh).
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends \
  g++ clang clang-format clang-tidy cmake make pkg-config ca-certificates \
  libyaml-dev libpcre3-dev libssl-dev libhyperscan-dev \
  libgtest-dev libgmock-dev libbenchmark-dev \
  libclang-rt-14-dev python3 xxd valgrind strace \
  php8.2-cli php8.2-dev groff-base php8.2-fpm nginx-light curl wrk util-linux
