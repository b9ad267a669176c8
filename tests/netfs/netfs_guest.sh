#!/bin/sh
# Init of a user-mode kernel (run by netfs_run.sh). ROLE single: one file
# server on a tmpfs of this kernel, its share mounted back over loopback,
# the checks run with the board on the server's own file system and the
# monitor on the mount. For two workstations, ROLE server: the file server
# and, on its own mount of the share, the board's agent; ROLE monitor: the
# other client, running the checks against that agent. Everything it
# creates lives in this kernel's own mount table or under $WORK. Every step
# has a time bound; the kernel powers off at the end whatever happened.
#
# KIND: nfs42, nfs3, smb3 (the mounts a sysop should use), nfs42-locallock,
# nfs3-nolock, smb3-nobrl, smb3-leases, smb3-kernoplocks, smb3-cachenone
# (see below); nfs42-twoclients, nfs3-twoclients, smb3-twoclients.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
SRV="$WORK/srv" MNT="$WORK/mnt"
AGENT="$(dirname "$CHECKS")/netfs_board_agent"
SERVER_IP=169.254.1.1 MONITOR_IP=169.254.1.2 AGENT_PORT=7017

poweroff_now() {
  sync
  echo o >/proc/sysrq-trigger
  sleep 30
}

# step SECONDS COMMAND...: a bounded step; a failure ends the run.
step() {
  limit="$1"
  shift
  if ! timeout -k 2 "$limit" "$@"; then
    echo "netfs-guest: step failed or timed out (${limit}s): $*"
    echo 90 >"$WORK/rc"
    poweroff_now
  fi
}

mp() { step 20 modprobe -d "$WORK/modroot" "$@"; }

mount -t proc proc /proc
mount -t sysfs sys /sys
# Terminals of this kernel's own, for the terminal monitor's check, on the
# devtmpfs the kernel mounts at /dev (or one mounted here).
mountpoint -q /dev || mount -t devtmpfs devtmpfs /dev
mkdir -p /dev/pts
mount -t devpts -o ptmxmode=0666 devpts /dev/pts
[ -e /dev/ptmx ] || ln -s pts/ptmx /dev/ptmx
# Private state for the servers: the machine's own /run and /var/lib stay
# untouched.
mount -t tmpfs tmpfs /run
mount -t tmpfs tmpfs /var/lib/nfs
mount -t tmpfs tmpfs /var/log
mkdir -p /var/lib/nfs/sm /var/lib/nfs/sm.bak /var/lib/nfs/v4recovery /run/rpcbind /run/samba
: >/var/lib/nfs/etab
: >/var/lib/nfs/rmtab
ip link set lo up
hostname "kxnetfs-$ROLE"
# Two kernels talk over link-local addresses on their private switch, and
# know each other by name (the NFSv3 lock manager's status monitor looks
# the client's name up), through a hosts file of this kernel's own.
printf '127.0.0.1 localhost\n%s kxnetfs-server\n%s kxnetfs-monitor\n' "$SERVER_IP" "$MONITOR_IP" >"$WORK/hosts-$ROLE"
mount --bind "$WORK/hosts-$ROLE" /etc/hosts
case "$ROLE" in
  server) ip addr add "$SERVER_IP/16" dev eth0 && ip link set eth0 up ;;
  monitor) ip addr add "$MONITOR_IP/16" dev eth0 && ip link set eth0 up ;;
esac
# The kernel loads what it asks for (crypto for SMB3, for one) from the
# package's modules, through the same root as mp.
printf '#!/bin/sh\nexec /sbin/modprobe -d "%s/modroot" "$@"\n' "$WORK" >"$WORK/modprobe"
chmod +x "$WORK/modprobe"
echo "$WORK/modprobe" >/proc/sys/kernel/modprobe
echo "netfs-guest: up, kernel $(uname -r), $KIND, $ROLE"

# The server's own file system, where the board works.
[ "$ROLE" = monitor ] || mount -t tmpfs -o size=64m tmpfs "$SRV"

# The lock manager and its status monitor, which an NFSv3 client needs as
# much as the server does. A short grace period: a fresh lock manager
# refuses new locks until it ends.
start_lockd() {
  mp lockd nlm_grace_period=10
  step 10 rpcbind -w
  step 10 rpc.statd --no-notify
}

EXPORT_OPTS="rw,sync,no_root_squash,insecure,no_subtree_check,fsid=0"
EXPORT_CLIENTS="127.0.0.1 169.254.0.0/16"

start_nfs() {
  start_lockd
  mp nfsd
  mount -t nfsd nfsd /proc/fs/nfsd
  echo 10 >/proc/fs/nfsd/nfsv4leasetime
  echo 10 >/proc/fs/nfsd/nfsv4gracetime
  for client in $EXPORT_CLIENTS; do
    step 10 exportfs -o "$EXPORT_OPTS" "$client:$SRV"
  done
  step 10 rpc.mountd
  step 20 rpc.nfsd 4
}

start_smb() {
  mkdir -p "$S/private" "$S/lock" "$S/state" "$S/cache" "$S/run" "$S/log"
  cat >"$S/smb.conf" <<EOF
[global]
  server role = standalone server
  interfaces = lo eth0
  bind interfaces only = yes
  smb ports = 445
  disable netbios = yes
  server min protocol = SMB3
  private dir = $S/private
  lock directory = $S/lock
  state directory = $S/state
  cache directory = $S/cache
  pid directory = $S/run
  ncalrpc dir = $S/run/ncalrpc
  log file = $S/log/%m.log
  passdb backend = tdbsam:$S/private/passdb.tdb
  load printers = no
  log level = 3
  printing = bsd
  printcap name = /dev/null
  $SMB_GLOBAL_EXTRA
[board]
  path = $SRV
  read only = no
  $SMB_SHARE_EXTRA
EOF
  printf '%s\n%s\n' "$pass" "$pass" | step 10 smbpasswd -c "$S/smb.conf" -s -a root >/dev/null
  step 10 smbd -s "$S/smb.conf" -D
}

# The restart a sysop or an update makes under mounted clients, as the
# checks ask for it (KX_NETFS_RESTART): NFS as its service stops and
# starts (threads to none and the exports dropped; two seconds later the
# exports and the threads back, with a fresh grace period), Samba's smbd
# ended and started again two seconds later. The clients keep their mounts.
write_restart() {
  case "$KIND" in
    nfs*)
      cat >"$WORK/restart-server" <<EOF
#!/bin/sh
rpc.nfsd 0 && exportfs -au && exportfs -f || exit 1
sleep 2
for client in $EXPORT_CLIENTS; do
  exportfs -o "$EXPORT_OPTS" "\$client:$SRV" || exit 1
done
exec rpc.nfsd 4
EOF
      ;;
    smb*)
      cat >"$WORK/restart-server" <<EOF
#!/bin/sh
pid="\$(cat '$S/run/smbd.pid')" && kill "\$pid" || exit 1
while kill -0 "\$pid" 2>/dev/null; do sleep 0.1; done
sleep 2
exec smbd -s '$S/smb.conf' -D
EOF
      ;;
  esac
  chmod +x "$WORK/restart-server"
}

# The share's password: made for this run alone, for a server that lives
# inside a user-mode kernel for the length of the run (for two kernels the
# launcher made it before both booted).
S="$WORK/samba"
mkdir -p "$S"
if [ -f "$WORK/smb-password" ]; then
  pass="$(cat "$WORK/smb-password")"
else
  pass="$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')"
fi
CRED="/run/smb-credentials"
printf 'username=root\npassword=%s\n' "$pass" >"$CRED"
chmod 600 "$CRED"

# Each kind: the server, the mount options and the checks. The kinds a
# sysop should use run every share check; the others show what one option
# loses. Samba's oplocks and leases let the client cache the file and keep
# its locks to itself, and a board writing on the server's own disk never
# breaks them: the share that works turns them off.
SMB_NO_LEASES_GLOBAL="smb2 leases = no"
SMB_NO_LEASES_SHARE="oplocks = no
  level2 oplocks = no"
SMB_GLOBAL_EXTRA=""
SMB_SHARE_EXTRA=""
share_checks='NetfsShare.*'
two_checks='NetfsTwoClients.*'
case "$KIND" in
  nfs42) proto=nfs; opts="vers=4.2"; checks="$share_checks:NetfsTerm.*" ;;
  nfs42-twoclients) proto=nfs; opts="vers=4.2"; checks="$share_checks" ;;
  nfs3 | nfs3-twoclients) proto=nfs; opts="vers=3"; checks="$share_checks" ;;
  nfs42-locallock) proto=nfs; opts="vers=4.2,local_lock=all"; checks="$share_checks" ;;
  nfs3-nolock) proto=nfs; opts="vers=3,nolock"
    checks='NetfsLocalLocks.MonitorLockNotSeenByBoard:NetfsLocalLocks.BoardLockNotSeenByMonitor:NetfsShare.RewriteShowsInNextPoll:NetfsLocalLocks.SoakTearsRecords' ;;
  smb3 | smb3-twoclients) proto=cifs; opts="vers=3.1.1"; checks="$share_checks"
    SMB_GLOBAL_EXTRA="$SMB_NO_LEASES_GLOBAL"; SMB_SHARE_EXTRA="$SMB_NO_LEASES_SHARE" ;;
  smb3-nobrl) proto=cifs; opts="vers=3.1.1,nobrl"
    checks='NetfsLocalLocks.MonitorLockNotSeenByBoard:NetfsLocalLocks.ServerRefusesBytesTheBoardHolds:NetfsShare.RewriteShowsInNextPoll'
    SMB_GLOBAL_EXTRA="$SMB_NO_LEASES_GLOBAL"; SMB_SHARE_EXTRA="$SMB_NO_LEASES_SHARE" ;;
  smb3-leases) proto=cifs; opts="vers=3.1.1"
    checks='NetfsLocalLocks.MonitorLockNotSeenByBoard:NetfsLocalLocks.BoardLockNotSeenByMonitor:NetfsLocalLocks.RewriteMissedByNextPoll:NetfsLocalLocks.SoakMissesTheBoardsWrites' ;;
  smb3-kernoplocks) proto=cifs; opts="vers=3.1.1"; SMB_GLOBAL_EXTRA="kernel oplocks = yes"
    checks='NetfsLocalLocks.MonitorLockNotSeenByBoard:NetfsLocalLocks.BoardLockNotSeenByMonitor:NetfsLocalLocks.RewriteMissedByNextPoll' ;;
  smb3-cachenone) proto=cifs; opts="vers=3.1.1,cache=none"
    checks='NetfsLocalLocks.MonitorLockNotSeenByBoard:NetfsLocalLocks.BoardLockNotSeenByMonitor:NetfsShare.RewriteShowsInNextPoll:NetfsLocalLocks.SoakTearsRecords' ;;
  *) echo "netfs-guest: unknown kind $KIND"; echo 91 >"$WORK/rc"; poweroff_now ;;
esac
[ "$ROLE" = monitor ] && checks="$two_checks"
[ -n "$FILTER" ] && checks="$FILTER"
case "$ROLE:$KIND" in
  monitor:nfs3*) start_lockd ;;
  monitor:*) ;;
  *:nfs*) start_nfs ;;
  *:smb*) start_smb ;;
esac
[ "$ROLE" = single ] && write_restart
case "$KIND" in
  nfs3*) export_path="$SRV" ;;
  *) export_path=/ ;;
esac

# mount_share ADDRESS DIR: mounts the share, tried for up to 90 seconds
# until the server answers (it may still be starting, in this kernel or
# the other one).
mount_share() {
  until_s=$(($(cut -d. -f1 /proc/uptime) + 90))
  where="$2"
  if [ "$proto" = nfs ]; then
    mp nfsv3
    mp nfsv4
    set -- mount -t nfs -o "$opts" "$1:$export_path" "$where"
  else
    mp cifs
    set -- mount -t cifs -o "$opts,credentials=$CRED" "//$1/board" "$where"
  fi
  until timeout -k 2 20 "$@"; do
    if [ "$(cut -d. -f1 /proc/uptime)" -ge "$until_s" ]; then
      echo "netfs-guest: the share could not be mounted: $*"
      cat "$S"/log/*.log 2>/dev/null | tail -n 30
      dmesg | tail -n 20
      echo 92 >"$WORK/rc"
      poweroff_now
    fi
    sleep 0.5
  done
  # The options the kernel settled on, for the console: what the checks
  # ran against.
  grep " $where " /proc/mounts | sed 's/^/netfs-guest: mounted /'
}

if [ "$ROLE" = server ]; then
  # The board's workstation: the agent on this kernel's own mount, through
  # the address the other client uses, until the checks tell it to end.
  mount_share "$SERVER_IP" "$WORK/mnt-board"
  timeout -k 5 280 "$AGENT" "$SERVER_IP:$AGENT_PORT" "$WORK/mnt-board"
  echo "netfs-guest: the board's agent ended with status $?"
  umount -f "$WORK/mnt-board" 2>/dev/null
  poweroff_now
fi

if [ "$ROLE" = monitor ]; then
  mount_share "$SERVER_IP" "$MNT"
else
  mount_share 127.0.0.1 "$MNT"
fi

# Every name in the list must select a check, so a misspelt one cannot pass
# by running nothing.
for pattern in $(echo "$checks" | tr ':' ' '); do
  if ! "$CHECKS" --gtest_list_tests --gtest_filter="$pattern" | grep -q '^  '; then
    echo "netfs-guest: no check is named $pattern"
    echo 93 >"$WORK/rc"
    poweroff_now
  fi
done
agent=""
[ "$ROLE" = monitor ] && agent="$SERVER_IP:$AGENT_PORT"
restart=""
[ -x "$WORK/restart-server" ] && restart="$WORK/restart-server"
KX_NETFS_BOARD_DIR="$SRV" KX_NETFS_MONITOR_DIR="$MNT" KX_NETFS_KIND="$KIND" KX_NETFS_AGENT="$agent" \
  KX_NETFS_RESTART="$restart" timeout -k 5 240 "$CHECKS" --gtest_filter="$checks" --gtest_color=no
rc=$?
if [ "$rc" = 0 ] && [ "${checks%%:*}" = "$share_checks" ]; then
  KX_NETFS_BOARD_DIR="$SRV" KX_NETFS_MONITOR_DIR="$MNT" KX_NETFS_KIND="$KIND" timeout -k 5 60 "$COST"
fi
[ "$ROLE" = monitor ] && timeout -k 2 10 "$AGENT" --quit "$agent"
echo "$rc" >"$WORK/rc"
umount -f "$MNT" 2>/dev/null
poweroff_now
