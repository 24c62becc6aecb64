# shellcheck shell=bash
# NTFS volumes on image files, mounted through ntfs-3g (sourced, bash).
#
#   require_ntfs SCRATCH       exit 77 with the system's own message when this
#                              machine refuses what the cases need (not root, no
#                              FUSE, a FUSE mount refused); SCRATCH is a folder
#                              for a trial volume
#   ntfs_make IMAGE [SIZE]     a fresh NTFS volume on the file IMAGE (default
#                              64M, a sparse file)
#   ntfs_mount IMAGE DIR MODE  mount IMAGE at DIR with streams_interface=MODE
#                              (windows: streams are FILE:NAME; xattr: user.NAME);
#                              it is unmounted on exit whatever happens
#   ntfs_unmount DIR           unmount DIR and wait until ntfs-3g has written
#                              the volume and exited, so that ntfscat, ntfsinfo
#                              and ntfssecaudit then read the image as it is
#
# ntfs-3g runs with no_detach in the background of the calling shell, so its
# process id is known and unmounting can wait for it: fusermount returns
# before the daemon has flushed the volume to the image.

_kelp_lib=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$_kelp_lib/cleanup.sh"

# Mount point -> the ntfs-3g process serving it, and its log.
declare -gA _ntfs_pid=() _ntfs_log=()

# Messages by which the kernel, FUSE or the mount call refuse us, as opposed
# to a mistake of the case itself, which must fail.
_ntfs_refusals='/dev/fuse|fuse: device not found|Operation not permitted|Permission denied|not supported|No such device|fusermount'

require_ntfs() {
  local scratch=$1 message
  ((EUID == 0)) || skip "the NTFS cases run as root: running as $(id -un) (uid $EUID)"
  command -v ntfs-3g mkntfs ntfscat ntfsinfo ntfssecaudit setfattr >/dev/null ||
    { echo "FAIL: the NTFS tools are missing (./dev installs ntfs-3g and attr)" >&2; exit 1; }
  if ! message=$( { exec 3<>/dev/fuse; } 2>&1); then
    skip "cannot open /dev/fuse: ${message:-refused}"
  fi
  mkdir -p "$scratch"
  ntfs_make "$scratch/probe.img" 8M
  mkdir -p "$scratch/probe"
  if ! _ntfs_start "$scratch/probe.img" "$scratch/probe" windows; then
    grep -Eqi -- "$_ntfs_refusals" <<<"$_ntfs_error" && skip "ntfs-3g cannot mount here: $_ntfs_error"
    echo "FAIL: a trial ntfs-3g mount failed: $_ntfs_error" >&2
    exit 1
  fi
  ntfs_unmount "$scratch/probe"
  rm -rf "$scratch/probe.img" "$scratch/probe"
}

ntfs_make() {
  local image=$1 size=${2:-64M} out
  rm -f "$image"
  truncate -s "$size" "$image"
  # mkntfs warns on stderr that a file has no disk geometry: shown only when it fails.
  out=$(mkntfs -F -Q -q "$image" 2>&1) || { echo "FAIL: mkntfs $image: $out" >&2; exit 1; }
}

ntfs_mount() {
  local image=$1 dir=$2 mode=$3
  if ! _ntfs_start "$image" "$dir" "$mode"; then
    echo "FAIL: ntfs-3g $image $dir: $_ntfs_error" >&2
    exit 1
  fi
}

# Starts ntfs-3g and waits until DIR is its mount point. Returns 1 with
# ntfs-3g's log in _ntfs_error when it exits first or does not mount within
# 10 s. Must run in the caller's shell, never in $(...): ntfs-3g has to be
# this shell's child to be waited for.
_ntfs_error=
_ntfs_start() {
  local image=$1 dir=$2 mode=$3 log pid i
  _ntfs_error=
  [[ $mode == windows || $mode == xattr ]] || { _ntfs_error="stream mode $mode: windows or xattr"; return 1; }
  mkdir -p "$dir"
  log="$dir.ntfs-3g.log"
  ntfs-3g -o "streams_interface=$mode,no_detach" "$image" "$dir" >"$log" 2>&1 </dev/null &
  pid=$!
  _ntfs_pid[$dir]=$pid
  _ntfs_log[$dir]=$log
  on_exit ntfs_unmount "$dir"
  for ((i = 0; i < 100; i++)); do
    if mountpoint -q "$dir"; then return 0; fi
    if ! kill -0 "$pid" 2>/dev/null; then
      wait "$pid" 2>/dev/null || true
      unset "_ntfs_pid[$dir]"
      _ntfs_error=$(cat "$log")
      return 1
    fi
    sleep 0.1
  done
  _ntfs_error="ntfs-3g did not mount $dir within 10 s: $(cat "$log")"
  return 1
}

# Does nothing when DIR is not mounted by us any more, so that the exit trap
# may call it again after the case did.
ntfs_unmount() {
  local dir=$1 pid=${_ntfs_pid[$1]:-} i
  [[ -n $pid ]] || return 0
  if mountpoint -q "$dir"; then
    fusermount -u "$dir" 2>/dev/null || umount "$dir" || {
      # Busy (a process still inside): detach it so ntfs-3g can finish.
      echo "ntfs_unmount: $dir is busy, detaching it lazily" >&2
      umount -l "$dir"
    }
  fi
  # ntfs-3g writes the volume out after the kernel lets go: wait for it (30 s).
  for ((i = 0; i < 300; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    echo "ntfs_unmount: ntfs-3g (pid $pid) still runs 30 s after unmounting $dir; killing it" >&2
    kill -9 "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
  unset "_ntfs_pid[$dir]"
  ! mountpoint -q "$dir" || { echo "FAIL: $dir is still mounted" >&2; return 1; }
}
