#!/usr/bin/env bash
# A tool wrapper for the suite ($VESK_TOOL_WRAPPER) that keeps, before each run of the tool,
# its arguments and a copy of its working directory in a new directory under
# $CAPTURE_DIR (args: the arguments, each ended by a zero byte; src: the copy). The
# differential inputs were captured so, from the suite run against the reference tool:
#   CAPTURE_DIR=/some/dir VESK_TOOL_WRAPPER=$PWD/tests/differential/capture-suite-inputs.sh \
#     ctest --test-dir build-ref
#   differential_record pack inputs.bundle . /some/dir/run-*
set -euo pipefail
run=$(mktemp -d "${CAPTURE_DIR:?}/run-XXXXXXXX")
printf '%s\0' "${@:2}" >"$run/args"
mkdir "$run/src"
cp -a . "$run/src/"
exec "$@"
