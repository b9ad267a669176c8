#!/bin/sh
# Init of the user-mode kernel (run by netfs_run.sh): one file server on a
# tmpfs of this kernel, its share mounted back over loopback, the checks
# run with the board on the server's own file system and the monitor on
# the mount. Everything it creates lives in this kernel's own mount table
# or under $WORK. Every step has a time bound; the kernel powers off at the
# end whatever happened.
#
# KIND: nfs42, nfs3, smb3 (the mounts a sysop should use), nfs42-locallock,
# nfs3-nolock, smb3-nobrl, smb3-leases, smb3-kernoplocks, smb3-cachenone
# (see below).
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
SRV="$WORK/srv" MNT="$WORK/mnt"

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
# Private state for the servers: the machine's own /run and /var/lib stay
# untouched.
mount -t tmpfs tmpfs /run
mount -t tmpfs tmpfs /var/lib/nfs
mount -t tmpfs tmpfs /var/log
mkdir -p /var/lib/nfs/sm /var/lib/nfs/sm.bak /var/lib/nfs/v4recovery /run/rpcbind /run/samba
: >/var/lib/nfs/etab
: >/var/lib/nfs/rmtab
ip link set lo up
hostname kxnetfs
# The kernel loads what it asks for (crypto for SMB3, for one) from the
# package's modules, through the same root as mp.
printf '#!/bin/sh\nexec /sbin/modprobe -d "%s/modroot" "$@"\n' "$WORK" >"$WORK/modprobe"
chmod +x "$WORK/modprobe"
echo "$WORK/modprobe" >/proc/sys/kernel/modprobe
echo "netfs-guest: up, kernel $(uname -r), $KIND"

# The server's own file system, where the board works.
mount -t tmpfs -o size=64m tmpfs "$SRV"

start_nfs() {
  # Short grace periods: a fresh server refuses new locks until they end.
  mp lockd nlm_grace_period=10
  mp nfsd
  mount -t nfsd nfsd /proc/fs/nfsd
  echo 10 >/proc/fs/nfsd/nfsv4leasetime
  echo 10 >/proc/fs/nfsd/nfsv4gracetime
  step 10 rpcbind -w
  step 10 rpc.statd --no-notify
  step 10 exportfs -o "rw,sync,no_root_squash,insecure,no_subtree_check,fsid=0" "127.0.0.1:$SRV"
  step 10 rpc.mountd
  step 20 rpc.nfsd 4
}

start_smb() {
  mp cifs
  S="$WORK/samba"
  mkdir -p "$S/private" "$S/lock" "$S/state" "$S/cache" "$S/run" "$S/log"
  cat >"$S/smb.conf" <<EOF
[global]
  server role = standalone server
  interfaces = lo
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
  # A password made for this run alone, for a server that lives inside this
  # kernel for the length of the run.
  pass="$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')"
  printf '%s\n%s\n' "$pass" "$pass" | step 10 smbpasswd -c "$S/smb.conf" -s -a root >/dev/null
  printf 'username=root\npassword=%s\n' "$pass" >"$S/credentials"
  chmod 600 "$S/credentials"
  step 10 smbd -s "$S/smb.conf" -D
}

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
case "$KIND" in
  nfs42) proto=nfs; opts="vers=4.2"; checks="$share_checks" ;;
  nfs3) proto=nfs; opts="vers=3"; checks="$share_checks" ;;
  nfs42-locallock) proto=nfs; opts="vers=4.2,local_lock=all"; checks="$share_checks" ;;
  nfs3-nolock) proto=nfs; opts="vers=3,nolock"
    checks='NetfsLocalLocks.MonitorLockNotSeenByBoard:NetfsLocalLocks.BoardLockNotSeenByMonitor:NetfsShare.RewriteShowsInNextPoll' ;;
  smb3) proto=cifs; opts="vers=3.1.1"; checks="$share_checks"
    SMB_GLOBAL_EXTRA="$SMB_NO_LEASES_GLOBAL"; SMB_SHARE_EXTRA="$SMB_NO_LEASES_SHARE" ;;
  smb3-nobrl) proto=cifs; opts="vers=3.1.1,nobrl"
    checks='NetfsLocalLocks.MonitorLockNotSeenByBoard:NetfsLocalLocks.ServerRefusesBytesTheBoardHolds:NetfsShare.RewriteShowsInNextPoll'
    SMB_GLOBAL_EXTRA="$SMB_NO_LEASES_GLOBAL"; SMB_SHARE_EXTRA="$SMB_NO_LEASES_SHARE" ;;
  smb3-leases) proto=cifs; opts="vers=3.1.1"
    checks='NetfsLocalLocks.MonitorLockNotSeenByBoard:NetfsLocalLocks.BoardLockNotSeenByMonitor:NetfsLocalLocks.RewriteMissedByNextPoll' ;;
  smb3-kernoplocks) proto=cifs; opts="vers=3.1.1"; SMB_GLOBAL_EXTRA="kernel oplocks = yes"
    checks='NetfsLocalLocks.MonitorLockNotSeenByBoard:NetfsLocalLocks.BoardLockNotSeenByMonitor:NetfsLocalLocks.RewriteMissedByNextPoll' ;;
  smb3-cachenone) proto=cifs; opts="vers=3.1.1,cache=none"
    checks='NetfsLocalLocks.MonitorLockNotSeenByBoard:NetfsLocalLocks.BoardLockNotSeenByMonitor:NetfsShare.RewriteShowsInNextPoll' ;;
  *) echo "netfs-guest: unknown kind $KIND"; echo 91 >"$WORK/rc"; poweroff_now ;;
esac
[ -n "$FILTER" ] && checks="$FILTER"
case "$KIND" in
  nfs3*) start_nfs; export_path="$SRV" ;;
  nfs*) start_nfs; export_path=/ ;;
  smb*) start_smb ;;
esac

if [ "$proto" = nfs ]; then
  mp nfsv3
  mp nfsv4
  step 60 mount -t nfs -o "$opts" "127.0.0.1:$export_path" "$MNT"
else
  # The server needs a moment to listen; the mount is tried until then.
  tries=0
  until timeout -k 2 20 mount -t cifs -o "$opts,credentials=$S/credentials" //127.0.0.1/board "$MNT"; do
    tries=$((tries + 1))
    if [ "$tries" -ge 20 ]; then
      echo "netfs-guest: the SMB share could not be mounted"
      cat "$S"/log/*.log 2>/dev/null | tail -n 30
      dmesg | tail -n 20
      echo 92 >"$WORK/rc"
      poweroff_now
    fi
    sleep 0.5
  done
fi
grep " $MNT " /proc/mounts | sed 's/^/netfs-guest: mounted /'

# Every name in the list must select a check, so a misspelt one cannot pass
# by running nothing.
for pattern in $(echo "$checks" | tr ':' ' '); do
  if ! "$CHECKS" --gtest_list_tests --gtest_filter="$pattern" | grep -q '^  '; then
    echo "netfs-guest: no check is named $pattern"
    echo 93 >"$WORK/rc"
    poweroff_now
  fi
done
KX_NETFS_BOARD_DIR="$SRV" KX_NETFS_MONITOR_DIR="$MNT" KX_NETFS_KIND="$KIND" \
  timeout -k 5 240 "$CHECKS" --gtest_filter="$checks" --gtest_color=no
rc=$?
if [ "$rc" = 0 ] && [ "$checks" = "$share_checks" ]; then
  KX_NETFS_BOARD_DIR="$SRV" KX_NETFS_MONITOR_DIR="$MNT" KX_NETFS_KIND="$KIND" timeout -k 5 60 "$COST"
fi
echo "$rc" >"$WORK/rc"
umount -f "$MNT" 2>/dev/null
poweroff_now
