#!/usr/bin/env bash
# Restores every sample with kelp-restore, in memory and callback delivery,
# checks each output against samples/SHA256SUMS, checks that sparse samples
# come back with their holes, and says what it did. Then restores a stream
# with every kind of Windows record onto an NTFS volume through ntfs-3g and
# shows what the volume holds, read from the unmounted image with ntfsprogs
# (skipped, with the reason, where the machine refuses FUSE), and into a
# private smbd's share, showing what smbclient sees (skipped, with the
# reason, where smbd cannot run).
#
#   tools/kelp-demo.sh BIN_DIR WORK_DIR
#
# BIN_DIR holds kelp-restore and kelp-make-samples; WORK_DIR receives the
# generated sparse inputs and the outputs (it is emptied first).
set -euo pipefail
bin=$1
# Absolute, so that the volume and the share the demo makes find it from
# their own working directories.
mkdir -p "$2"
work=$(cd "$2" && pwd)
samples=$(cd "$(dirname "$0")/../samples" && pwd)

# A demo stopped half-way may have left its NTFS volume or share mounted.
# (In a subshell: the library's exit trap must be set up afresh by the parts
# below, which source it again in subshells of their own.)
(
  source "$(dirname "$0")/../tests/e2e/lib/cleanup.sh"
  fresh_dir "$work"
)
mkdir -p "$work/inputs" "$work/out"
"$bin/kelp-make-samples" sparse "$work/inputs"

passed=0
failed=0

# restore NAME EXPECTED_SHA LABEL kelp-restore-args...
restore() {
  local name=$1 expected=$2 label=$3
  shift 3
  local out="$work/out/$name.$label"
  local log="$work/out/$name.$label.log"
  if "$bin/kelp-restore" "$@" -o "$out" 2>"$log"; then
    local actual
    actual=$(sha256sum "$out" | cut -d' ' -f1)
    local size
    size=$(stat -c %s "$out")
    # A sparse file must come back with its holes: allocated blocks well
    # below its size (a quarter at most), not its zeros written out.
    local holes_kept=1
    if [[ $name == *sparse* ]] && (($(stat -c '%b * %B' "$out") * 4 > size)); then holes_kept=0; fi
    if [[ $actual == "$expected" ]] && ((holes_kept)); then
      printf 'ok    %-9s %-31s %9s bytes  sha256 %.16s  %s\n' "$label" "$name" "$size" "$actual" \
        "$(du -k "$out" | cut -f1) KiB on disk"
      passed=$((passed + 1))
    elif ((!holes_kept)); then
      printf 'FAIL  %-9s %-31s %s\n' "$label" "$name" "$(du -k "$out" | cut -f1) KiB on disk of $size bytes: holes lost"
      failed=$((failed + 1))
    else
      printf 'FAIL  %-9s %-31s sha256 %s, expected %s\n' "$label" "$name" "$actual" "$expected"
      failed=$((failed + 1))
    fi
  else
    printf 'FAIL  %-9s %-31s kelp-restore exited %d\n' "$label" "$name" $?
    failed=$((failed + 1))
  fi
  sed 's/^/        /' "$log"
}

echo "kelp-restore: restoring the samples (inputs: samples/ and $work/inputs)"
while read -r sha name; do
  case $name in
    *.bws)
      restore "$name" "$sha" memory stream "$samples/$name"
      restore "$name" "$sha" callback stream "$samples/$name" --callback
      ;;
    file-*)
      restore "$name" "$sha" memory file "$work/inputs/$name"
      restore "$name" "$sha" callback file "$work/inputs/$name" --callback
      ;;
    chain-merged.img)
      chain=("$work/inputs/chain-0-newest.img" "$work/inputs/chain-1-middle.img"
        "$work/inputs/chain-2-base.img")
      restore "$name" "$sha" merge-512 merge "${chain[@]}" --sector-size 512
      restore "$name" "$sha" merge-4096 merge "${chain[@]}" --sector-size 4096
      ;;
    *) echo "unknown sample $name" >&2; exit 1 ;;
  esac
done <"$samples/SHA256SUMS"

echo "kelp-restore: $passed restores matched their SHA-256, $failed did not"

# The NTFS part runs in a subshell: the volume library's exit trap unmounts
# whatever it mounted, and its skip (77) ends only this part.
ntfs_part() {
  local lib image=$work/ntfs/volume.img mnt=$work/ntfs/mnt
  lib=$(cd "$(dirname "$0")/../tests/e2e/lib" && pwd)
  source "$lib/ntfs-volume.sh"
  require_ntfs "$work/ntfs/scratch"
  /usr/bin/python3 "$lib/winstream.py" example >"$work/ntfs/description.json"
  /usr/bin/python3 "$lib/winstream.py" write "$work/ntfs/description.json" "$work/ntfs/every-record.bws" \
    "$work/ntfs/manifest.json"
  echo "kelp-restore: a stream with every kind of Windows record, onto NTFS (ntfs-3g, streams_interface=windows)"
  "$bin/kelp-restore" stream --list "$work/ntfs/every-record.bws" | sed 's/^/        /'
  ntfs_make "$image" 32M
  ntfs_mount "$image" "$mnt" windows
  "$bin/kelp-restore" stream "$work/ntfs/every-record.bws" -o "$mnt/restored" 2>&1 | sed 's/^/        /'
  ntfs_unmount "$mnt"
  echo "kelp-restore: /restored read back from the unmounted image:"
  local info audit
  info=$(ntfsinfo -v -F /restored "$image")
  audit=$(ntfssecaudit -v "$image" /restored 2>&1 || true)
  echo "        data streams: $(awk '/^Dumping attribute /{if(d)print n; d=($3=="$DATA"); n="(unnamed)"; next}
      d&&/^\tAttribute name:/{sub(/^[^\x27]*/,""); n=$0} END{if(d)print n}' <<<"$info" | paste -sd, | sed 's/,/, /g')"
  echo "        ACL owner:    $(sed -n 's/^Windows owner //p' <<<"$audit")"
  echo "        ACL group:    $(sed -n 's/^Windows group //p' <<<"$audit")"
  echo "        EA names:     $(sed -n $'s/^\tName:\t\t *//p' <<<"$info" | paste -sd, | sed 's/,/, /g')"
  echo "        object id:    $(sed -n $'s/^\tObject ID:\t\t *//p' <<<"$info")"
  echo "        reparse tag:  $(sed -n $'s/^\tReparse tag:\t\t *//p' <<<"$info")"
}
mkdir -p "$work/ntfs"
set +e
(ntfs_part)
status=$?
set -e
if ((status == 77)); then
  echo "kelp-restore: the NTFS part is skipped: this machine refuses the FUSE mount (see above)"
elif ((status != 0)); then
  echo "kelp-restore: the NTFS part failed (exit $status)"
  failed=$((failed + 1))
fi

# The Samba part runs in a subshell: the server library's exit trap stops
# smbd and unmounts the share's image, and its skip (77) ends only this part.
# The stream is winstream.py's example with every kind of record, its sparse
# alternate stream cut to 60000 bytes (a share keeps at most 65535 a stream).
samba_part() {
  local lib
  lib=$(cd "$(dirname "$0")/../tests/e2e/lib" && pwd)
  # shellcheck source=SCRIPTDIR/../tests/e2e/lib/samba-server.sh
  source "$lib/samba-server.sh"
  command -v smbd >/dev/null || skip "smbd is not installed (./dev test installs samba and smbclient)"
  require_samba "$work/samba"
  /usr/bin/python3 "$lib/winstream.py" example |
    jq '.records |= map(if .type == "stream" and .size then
          .size = 60000 | .ranges |= map(select(.offset < 60000)) else . end)' >"$work/samba/description.json"
  /usr/bin/python3 "$lib/winstream.py" write "$work/samba/description.json" "$work/samba/every-record.bws" \
    "$work/samba/manifest.json"
  samba_start "$work/samba/server"
  echo "kelp-restore: a stream with every kind of Windows record, into a Samba share (acl_xattr, streams_xattr)"
  "$bin/kelp-restore" stream "$work/samba/every-record.bws" -o "$SMB_PATH/restored" --target samba 2>&1 |
    sed 's/^/        /'
  echo "kelp-restore: smbclient allinfo restored:"
  smb_allinfo restored | sed 's/^/        /'
  echo "kelp-restore: smbcacls --numeric restored:"
  smb_cacls restored | sed 's/^/        /'
}
mkdir -p "$work/samba"
set +e
(samba_part)
samba_status=$?
set -e
if ((samba_status == 77)); then
  echo "kelp-restore: the Samba part is skipped: this machine cannot run the test smbd (see above)"
elif ((samba_status != 0)); then
  echo "kelp-restore: the Samba part failed (exit $samba_status)"
  failed=$((failed + 1))
fi
((failed == 0))
