#!/usr/bin/env bash
# The README's run command, as a new user meets it: a clean clone of the
# committed tree, scripts/demo on a virtual X server, two screenshots.
# Passes when the window shows the menu and twenty node lines and some of
# those lines changed between the shots.
set -euo pipefail
src=$1
check=$2
work=$(mktemp -d /tmp/kx-demo-e2e-XXXXXX)
trap 'rm -rf "$work"' EXIT
git clone --quiet "$src" "$work/clone"
# Only the demo's two programs are built; the clone's build stays in the clone.
timeout 1000 "$work/clone/scripts/demo" --xvfb --dir "$work/state" --seconds 6 \
  --shot "$work/first.png" --shot "$work/second.png" -- --rate 5
test -s "$work/state/usernet.dat"
test "$(stat -c %s "$work/state/kestrix2.ini")" = 698
grep -q "Node " "$work/state/host.log"
# Menu bar plus twenty lines. In the three seconds between the shots the
# monitor polls twelve nodes; at five updates a second most of them changed.
"$check" "$work/first.png" "$work/second.png" 21 2
