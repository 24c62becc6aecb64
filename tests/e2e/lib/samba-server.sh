# shellcheck shell=bash
# A Samba share served by a private smbd on the loopback interface (sourced,
# bash). The share lives on an ext4 image with ea_inode, loop-mounted, since
# plain ext4 holds only about 4 KiB of extended attributes per file.
#
#   require_samba DIR      exit 77 with the system's own message when this
#                          machine refuses what the case needs (not root, no
#                          loop mount, smbd not allowed to listen); DIR is the
#                          case's scratch folder
#   samba_start DIR        make DIR/share.img, mount it at DIR/share, write
#                          DIR/smb.conf, add the user root and start smbd; it is
#                          stopped, and the image unmounted, on exit. Sets
#                          SMB_CONF, SMB_SHARE (the share's name), SMB_PATH (its
#                          folder), SMB_USER (user%password) and SMBD_PID
#   samba_stop             stop smbd by its process id (TERM, then KILL)
#   smb_client COMMANDS    smbclient against the share, e.g. 'ls'
#   smb_allinfo FILE       smbclient's allinfo of FILE (stream lines read
#                          "stream: [:NAME:$DATA], N bytes")
#   smb_get FILE[:STREAM] LOCAL   fetch a file or one of its streams
#   smb_cacls FILE         smbcacls --numeric of FILE (OWNER:, GROUP:, ACL:)
#
# Only one smbd can listen on 127.0.0.1:445 (4.17's smbcacls has no port
# option), so the cases using this library carry the ctest RESOURCE_LOCK
# "smbd"; samba_start also holds a flock on /tmp/kelp-smbd-445.lock while its
# smbd runs, for test runs outside ctest or from other work trees.

_kelp_lib=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$_kelp_lib/cleanup.sh"

SMB_SHARE=kelp
SMB_USER='root%kelp-test-pw'
SMB_CONF='' SMB_PATH='' SMBD_PID=''
_smb_dir='' _smb_mounted='' _smb_lock_fd=''

# Messages by which the kernel refuses a loop mount or smbd's socket.
_smb_refusals='Operation not permitted|Permission denied|failed to setup loop device|No such device|cannot find an unused loop device|Cannot assign requested address'

require_samba() {
  local dir=$1
  ((EUID == 0)) || skip "the Samba cases run as root (security.NTACL and loop mounts): running as $(id -un) (uid $EUID)"
  local tool
  for tool in smbd smbclient smbcacls smbpasswd mkfs.ext4 setfattr flock setsid losetup; do
    command -v "$tool" >/dev/null ||
      { echo "FAIL: $tool is missing (./dev installs samba, smbclient, attr, e2fsprogs)" >&2; exit 1; }
  done
  [[ -e /usr/lib/x86_64-linux-gnu/samba/vfs/streams_xattr.so || -n $(find /usr/lib -path '*samba/vfs/streams_xattr.so' -print -quit) ]] ||
    { echo "FAIL: streams_xattr.so is missing (./dev installs samba-vfs-modules)" >&2; exit 1; }
  mkdir -p "$dir"
}

samba_start() {
  # smb.conf's paths must be absolute: smbd resolves a relative share path
  # against its own working directory, not the caller's.
  mkdir -p "$1"
  _smb_dir=$(cd "$1" && pwd)
  _smb_lock
  _smb_make_share
  _smb_write_conf
  _smb_add_user
  _smb_run
}

# Waits up to 4 minutes for another smbd of ours to let go of port 445.
_smb_lock() {
  exec {_smb_lock_fd}>/tmp/kelp-smbd-445.lock
  flock -w 240 "$_smb_lock_fd" || { echo "FAIL: port 445 stayed locked by another case for 240 s" >&2; exit 1; }
}

_smb_make_share() {
  local image=$_smb_dir/share.img out
  SMB_PATH=$_smb_dir/share
  truncate -s 64M "$image"
  out=$(mkfs.ext4 -q -F -O ea_inode "$image" 2>&1) || { echo "FAIL: mkfs.ext4: $out" >&2; exit 1; }
  mkdir -p "$SMB_PATH"
  # mount -o loop sets up a loop device with autoclear: umount detaches it.
  if ! out=$(mount -o loop "$image" "$SMB_PATH" 2>&1); then
    grep -Eqi -- "$_smb_refusals" <<<"$out" && skip "cannot loop-mount an ext4 image here: $out"
    echo "FAIL: mount -o loop $image: $out" >&2
    exit 1
  fi
  _smb_mounted=$SMB_PATH
  on_exit _smb_unmount
  chmod 0777 "$SMB_PATH"
}

_smb_unmount() {
  [[ -n $_smb_mounted ]] || return 0
  umount "$_smb_mounted" || umount -l "$_smb_mounted"
  _smb_mounted=
  local left
  left=$(losetup -j "$_smb_dir/share.img")
  [[ -z $left ]] || { echo "samba: loop device left, detaching: $left" >&2; losetup -d "${left%%:*}"; }
}

_smb_write_conf() {
  local d=$_smb_dir
  SMB_CONF=$d/smb.conf
  mkdir -p "$d/private" "$d/lock" "$d/state" "$d/cache" "$d/pid" "$d/log"
  cat >"$SMB_CONF" <<CONF
[global]
  server role = standalone server
  interfaces = lo
  bind interfaces only = yes
  smb ports = 445
  disable netbios = yes
  private dir = $d/private
  lock directory = $d/lock
  state directory = $d/state
  cache directory = $d/cache
  pid directory = $d/pid
  log file = $d/log/smbd.log
  log level = 1
  passdb backend = tdbsam
  load printers = no
  printing = bsd
  printcap name = /dev/null
  disable spoolss = yes

[$SMB_SHARE]
  path = $SMB_PATH
  read only = no
  vfs objects = acl_xattr streams_xattr
  store dos attributes = yes
CONF
}

_smb_add_user() {
  local pw=${SMB_USER#*%} out
  out=$(printf '%s\n%s\n' "$pw" "$pw" | smbpasswd -c "$SMB_CONF" -s -a root 2>&1) ||
    { echo "FAIL: smbpasswd: $out" >&2; exit 1; }
}

# smbd signals its whole process group when it stops, so it gets a group of
# its own (setsid) and is stopped by its process id, never by name.
_smb_run() {
  local log=$_smb_dir/log/smbd.out i
  # The readiness poll below cannot tell our smbd from another listener.
  if (exec 3<>/dev/tcp/127.0.0.1/445) 2>/dev/null; then
    echo "FAIL: something already listens on 127.0.0.1:445: $(ss -ltnp 'sport = :445' 2>&1 | tail -n +2)" >&2
    exit 1
  fi
  setsid smbd -F --no-process-group -s "$SMB_CONF" --debug-stdout \
    >"$log" 2>&1 </dev/null {_smb_lock_fd}>&- &
  SMBD_PID=$!
  on_exit samba_stop
  for ((i = 0; i < 150; i++)); do
    if ! kill -0 "$SMBD_PID" 2>/dev/null; then
      wait "$SMBD_PID" 2>/dev/null || true
      SMBD_PID=
      local message
      message=$(tail -n 20 "$log")
      grep -Eqi -- "$_smb_refusals" <<<"$message" && skip "smbd cannot listen on 127.0.0.1:445 here: $message"
      echo "FAIL: smbd exited before it listened: $message" >&2
      exit 1
    fi
    if (exec 3<>/dev/tcp/127.0.0.1/445) 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "FAIL: smbd did not listen on 127.0.0.1:445 within 15 s: $(tail -n 20 "$log")" >&2
  exit 1
}

samba_stop() {
  local pid=$SMBD_PID i
  [[ -n $pid ]] || return 0
  SMBD_PID=
  kill "$pid" 2>/dev/null || true
  for ((i = 0; i < 100; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    echo "samba: smbd (pid $pid) still runs 10 s after TERM; killing it" >&2
    kill -9 "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
  # Its children (notifyd, cleanupd, one per connection) share its process
  # group and leave once they see it gone: give them 5 s, then kill the group.
  for ((i = 0; i < 50; i++)); do
    pgrep -g "$pid" >/dev/null || return 0
    sleep 0.1
  done
  kill -9 -- "-$pid" 2>/dev/null || true
}

smb_client() {
  smbclient -s "$SMB_CONF" "//127.0.0.1/$SMB_SHARE" -U "$SMB_USER" -c "$1"
}

smb_allinfo() {
  smb_client "allinfo \"$1\""
}

smb_get() {
  smb_client "get \"$1\" \"$2\""
}

smb_cacls() {
  smbcacls -s "$SMB_CONF" "//127.0.0.1/$SMB_SHARE" "$1" -U "$SMB_USER" --numeric
}
