#!/bin/sh
# The watcher's service as systemd reads it: the unit verifies (its syntax,
# its user template, the program it starts), and its sandbox keeps the
# exposure systemd-analyze reckons within the "OK" band (2.0 or less).
# usage: unit_check.sh UNIT_TEMPLATE WATCH_PROGRAM SCRATCH_DIR
set -eu
rm -rf "$3"
mkdir -p "$3"
sed "s|@KX_WATCH_EXE@|$2|" "$1" >"$3/kestrix2-watch@.service"
cd "$3"
SYSTEMD_LOG_LEVEL=warning systemd-analyze verify --man=no ./kestrix2-watch@.service
if ! systemd-analyze security --offline=yes --threshold=20 ./kestrix2-watch@.service >security.txt 2>&1; then
  cat security.txt
  exit 1
fi
tail -n 1 security.txt
