#!/usr/bin/env bash
# Boots one user-mode Linux kernel on the machine's own file system, in
# which netfs_guest.sh brings up a file server and mounts its share, runs
# the share checks there and powers the kernel off. Its network is the
# kernel's own loopback: nothing reaches the machine's network.
#
#   netfs_run.sh KIND CHECKS COST WORKDIR [SECONDS [GTEST_FILTER]]
#
# KIND names the server and the mount (see netfs_guest.sh). Whatever ends
# this script, every process of the user-mode kernel is killed.
set -uo pipefail

kind="$1" checks="$(realpath "$2")" cost="$(realpath "$3")" work="$4" limit="${5:-300}" filter="${6:-}"
here="$(cd "$(dirname "$0")" && pwd)"
kernel="$(command -v linux.uml || command -v linux || true)"
modules="$(ls -d /usr/lib/uml/modules/*/ 2>/dev/null | head -n 1)"
if [ -z "$kernel" ] || [ -z "$modules" ]; then
  echo "netfs: no user-mode kernel (install user-mode-linux; scripts/setup does)" >&2
  exit 1
fi
release="$(basename "$modules")"

rm -rf "$work"
mkdir -p "$work"/{srv,mnt,uml,modroot/lib/modules}
work="$(cd "$work" && pwd)"
# modprobe looks under ROOT/lib/modules/RELEASE; this root points it at the
# package's modules without touching the machine's own /lib/modules.
ln -s "${modules%/}" "$work/modroot/lib/modules/$release"

cat >"$work/init" <<EOF
#!/bin/sh
KIND='$kind' WORK='$work' CHECKS='$checks' COST='$cost' FILTER='$filter'
export KIND WORK CHECKS COST FILTER
exec /bin/sh '$here/netfs_guest.sh'
EOF
chmod +x "$work/init"

pgid=""
stop_kernel() {
  if [ -n "$pgid" ]; then
    kill -KILL -- "-$pgid" 2>/dev/null
    for _ in $(seq 50); do
      kill -0 -- "-$pgid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 -- "-$pgid" 2>/dev/null; then
      echo "netfs: processes of the user-mode kernel outlived SIGKILL" >&2
      exit 1
    fi
    pgid=""
  fi
}
trap 'stop_kernel' EXIT
trap 'stop_kernel; exit 1' INT TERM

# The kernel runs in a process group of its own, so that it and every host
# process it spawns can be ended at once.
setsid "$kernel" mem=384M "umid=kx-netfs-$kind-$$" "uml_dir=$work/uml/" \
  root=/dev/root rootfstype=hostfs rootflags=/ rw "init=$work/init" \
  con0=fd:0,fd:1 con=null quiet loglevel=3 </dev/null >"$work/console.log" 2>&1 &
pid=$!
pgid=$pid
# Should this script itself be killed outright, a watchdog in a session of
# its own still ends the kernel's process group.
launcher=$$
setsid bash -c "while kill -0 $launcher 2>/dev/null && kill -0 -- -$pgid 2>/dev/null; do sleep 1; done
                kill -KILL -- -$pgid 2>/dev/null" </dev/null >/dev/null 2>&1 &

deadline=$((SECONDS + limit))
while kill -0 "$pid" 2>/dev/null; do
  if [ "$SECONDS" -ge "$deadline" ]; then
    echo "netfs: $kind: the user-mode kernel was still running after ${limit}s; killed" >&2
    break
  fi
  sleep 0.2
done
wait "$pid" 2>/dev/null
stop_kernel

# The console, less the kernel's own start-up chatter.
grep -v -e '^SELinux:' -e '^mmapper_init' -e '^Failed to initialize ubd' "$work/console.log"

if ! grep -q '^netfs-guest: up' "$work/console.log"; then
  echo "netfs: $kind: the user-mode kernel did not boot (console above)" >&2
  exit 1
fi
if [ ! -f "$work/rc" ]; then
  echo "netfs: $kind: the checks did not finish (console above)" >&2
  exit 1
fi
rc="$(cat "$work/rc")"
case "$rc" in
  0) ;;
  124 | 137) echo "netfs: $kind: the checks ran out of their time" >&2 ;;
  1[2-9][0-9]) echo "netfs: $kind: the checks were ended by signal $((rc - 128))" >&2 ;;
  *) echo "netfs: $kind: failed with status $rc" >&2 ;;
esac
exit "$rc"
