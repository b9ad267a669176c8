#!/usr/bin/env bash
# Boots user-mode Linux kernels on the machine's own file system, in which
# netfs_guest.sh brings up a file server and mounts its share, runs the
# share checks there and powers the kernels off. Their network is each
# kernel's own loopback, or for two kernels a private virtual switch with
# link-local addresses: nothing reaches the machine's network.
#
#   netfs_run.sh KIND CHECKS COST WORKDIR [SECONDS [GTEST_FILTER]]
#
# KIND names the server and the mount (see netfs_guest.sh); one ending in
# -twoclients boots two kernels: the server with the board's agent on its
# own mount ("server"), and the monitor's client ("monitor"). Whatever ends
# this script, every process of the kernels and the switch is killed.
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
mkdir -p "$work"/{srv,mnt,mnt-board,uml,modroot/lib/modules}
work="$(cd "$work" && pwd)"
# modprobe looks under ROOT/lib/modules/RELEASE; this root points it at the
# package's modules without touching the machine's own /lib/modules.
ln -s "${modules%/}" "$work/modroot/lib/modules/$release"

case "$kind" in
  *-twoclients) roles="server monitor" ;;
  *) roles="single" ;;
esac
for role in $roles; do
  cat >"$work/init-$role" <<EOF
#!/bin/sh
KIND='$kind' ROLE='$role' WORK='$work' CHECKS='$checks' COST='$cost' FILTER='$filter'
export KIND ROLE WORK CHECKS COST FILTER
exec /bin/sh '$here/netfs_guest.sh'
EOF
  chmod +x "$work/init-$role"
done

groups=""
switch_pid=""
watchdog=""
stop_all() {
  # The watchdog first: once this script has ended them, the ids it holds
  # may come to name other processes.
  [ -n "$watchdog" ] && kill -KILL "$watchdog" 2>/dev/null
  watchdog=""
  for g in $groups; do kill -KILL -- "-$g" 2>/dev/null; done
  [ -n "$switch_pid" ] && kill -KILL "$switch_pid" 2>/dev/null
  for g in $groups; do
    for _ in $(seq 50); do
      kill -0 -- "-$g" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 -- "-$g" 2>/dev/null; then
      echo "netfs: processes of a user-mode kernel outlived SIGKILL" >&2
      exit 1
    fi
  done
  groups=""
  switch_pid=""
}
trap 'stop_all' EXIT
trap 'stop_all; exit 1' INT TERM

if [ "$roles" != single ]; then
  switch="$(command -v vde_switch || true)"
  if [ -z "$switch" ]; then
    echo "netfs: no vde_switch (install vde2; scripts/setup does)" >&2
    exit 1
  fi
  "$switch" -d -s "$work/switch" -M "$work/switch.mgmt" -p "$work/switch.pid" </dev/null >/dev/null 2>&1
  for _ in $(seq 50); do
    [ -s "$work/switch.pid" ] && [ -S "$work/switch/ctl" ] && break
    sleep 0.1
  done
  switch_pid="$(cat "$work/switch.pid" 2>/dev/null)"
  if [ -z "$switch_pid" ]; then
    echo "netfs: the virtual switch did not start" >&2
    exit 1
  fi
  # A password for the test share, made for this run alone and given to
  # both kernels before they boot.
  head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$work/smb-password"
fi

# Each kernel runs in a process group of its own, so that it and every host
# process it spawns can be ended at once. Should this script itself be
# killed outright, a watchdog in a session of its own still ends them.
pids=""
launcher=$$
for role in $roles; do
  case "$role" in
    server) net="eth0=vde,$work/switch,fe:fd:0a:00:00:01" ;;
    monitor) net="eth0=vde,$work/switch,fe:fd:0a:00:00:02" ;;
    *) net="" ;;
  esac
  setsid "$kernel" mem=384M "umid=kx-netfs-$kind-$role-$$" "uml_dir=$work/uml/" \
    root=/dev/root rootfstype=hostfs rootflags=/ rw "init=$work/init-$role" $net \
    con0=fd:0,fd:1 con=null quiet loglevel=3 </dev/null >"$work/console-$role.log" 2>&1 &
  pid=$!
  pids="$pids $pid"
  groups="$groups $pid"
done
kills=""
for g in $groups; do kills="$kills kill -KILL -- -$g 2>/dev/null;"; done
[ -n "$switch_pid" ] && kills="$kills kill -KILL $switch_pid 2>/dev/null;"
setsid bash -c "while kill -0 $launcher 2>/dev/null; do sleep 1; done; $kills" </dev/null >/dev/null 2>&1 &
watchdog=$!

deadline=$((SECONDS + limit))
# A kernel that has powered off has done its part, but on a loaded machine
# its process has been seen to linger for minutes after it: it is ended a
# little after its console says so, not at the deadline.
role_list=($roles)
i=0
for pid in $pids; do
  role="${role_list[$i]}"
  i=$((i + 1))
  down_at=""
  while kill -0 "$pid" 2>/dev/null; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      echo "netfs: $kind: a user-mode kernel was still running after ${limit}s; killed" >&2
      break 2
    fi
    if [ -z "$down_at" ] && grep -q '^reboot: Power down' "$work/console-$role.log" 2>/dev/null; then
      down_at=$SECONDS
    fi
    if [ -n "$down_at" ] && [ $((SECONDS - down_at)) -ge 15 ]; then
      echo "netfs: $kind: the $role kernel powered off, its process still ran 15 s later; ended" >&2
      kill -KILL -- "-$pid" 2>/dev/null
      break
    fi
    sleep 0.2
  done
done
stop_all
for pid in $pids; do wait "$pid" 2>/dev/null; done

# The consoles, less the kernel's own start-up chatter.
for role in $roles; do
  [ "$roles" = single ] || echo "---- console of the $role kernel"
  grep -v -e '^SELinux:' -e '^mmapper_init' -e '^Failed to initialize ubd' "$work/console-$role.log"
done
for role in $roles; do
  if ! grep -q '^netfs-guest: up' "$work/console-$role.log"; then
    echo "netfs: $kind: the $role user-mode kernel did not boot (console above)" >&2
    exit 1
  fi
done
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
