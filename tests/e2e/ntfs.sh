#!/usr/bin/env bash
# kelp-restore stream onto an NTFS volume through ntfs-3g, read back from the
# unmounted image with ntfsprogs, never through FUSE.
#
#   ntfs.sh restore    winstream.py's stream with every kind of record, in
#                      both stream modes and both deliveries, each onto a
#                      fresh volume: data, streams (holes kept in windows
#                      mode), EAs, object id, descriptor, reparse point
#   ntfs.sh refusals   bad records and what the volume refuses, as a table:
#                      one line naming the record, exit 1, OUT untouched
#   ntfs.sh other-fs   off ntfs-3g: the data alone, the rest named; --target
#                      ntfs refused
#
# Environment (set by ctest): KELP_BIN, KELP_WORK (emptied first). Needs
# root; exits 77 where the machine refuses FUSE or the mount.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
lib=$here/lib
source "$lib/ntfs-volume.sh"
source "$lib/system-case.sh"

: "${KELP_BIN:?set KELP_BIN to the folder of kelp-restore}"
restore=$KELP_BIN/kelp-restore
case_workdir kelp-ntfs

manifest=$work/manifest.json
m() { jq -r "$1" "$manifest"; }

# make_stream [xattr]: winstream.py's example as stream.bws, its manifest,
# each data stream's bytes and the target forms of its records; for the
# xattr stream mode (which keeps at most 64 KiB a stream) as stream-xattr.bws
# with the sparse alternate stream cut to 60000 bytes.
make_stream() {
  local variant=${1:-} form
  mkdir -p "$work/expected$variant"
  winstream example >"$work/description.json"
  if [[ $variant == -xattr ]]; then
    jq '.records |= map(if .type == "stream" and .size then
          .size = 60000 | .ranges |= map(select(.offset < 60000)) else . end)' \
      "$work/description.json" >"$work/description$variant.json"
  fi
  manifest=$work/manifest$variant.json
  winstream write "$work/description$variant.json" "$work/stream$variant.bws" "$manifest" \
    --expected "$work/expected$variant"
  for form in sd ntfs-ea object-id reparse; do
    winstream value "$manifest" "$form" "$work/$form.bin"
  done
}

# The streams and data of /NAME in IMAGE against the manifest; holes kept
# where HOLES is yes.
check_data() {
  local image=$1 name=$2 holes=$3 i sname info
  ntfscat "$image" "/$name" | cmp - "$(m .data.expected)" || fail "ntfscat /$name differs from the data"
  for ((i = 0; i < $(m '.streams | length'); i++)); do
    sname=$(m ".streams[$i].name")
    ntfscat -a DATA -n "$sname" "$image" "/$name" | cmp - "$(m ".streams[$i].expected")" ||
      fail "ntfscat -a DATA -n $sname /$name differs from the stream"
  done
  info=$(ntfsinfo -v -F "/$name" "$image")
  [[ $holes == yes ]] || return 0
  # The sparse alternate stream's runlist has a hole.
  awk '/^Dumping attribute /{d=($3=="$DATA"); n=""} d&&/^\tAttribute name:/{n=$0} d&&/<HOLE>/&&n~/holes/{f=1} END{exit !f}' \
    <<<"$info" || fail "ntfsinfo shows no hole in /$name:holes: $info"
}

check_metadata() {
  local image=$1 name=$2 audit info
  ntfscat -a EA "$image" "/$name" | cmp - "$work/ntfs-ea.bin" || fail "the \$EA of /$name differs"
  ntfscat -a OBJECT_ID "$image" "/$name" | cmp - <(head -c 16 "$work/object-id.bin") ||
    fail "the \$OBJECT_ID of /$name differs"
  ntfscat -a REPARSE_POINT "$image" "/$name" | cmp - "$work/reparse.bin" ||
    fail "the \$REPARSE_POINT of /$name differs"
  info=$(ntfsinfo -F "/$name" "$image")
  grep -q $'Reparse tag:\t\t 0xa000000c (symlink)' <<<"$info" || fail "no symlink tag on /$name: $info"
  audit=$(ntfssecaudit -v "$image" "/$name" 2>&1) || fail "ntfssecaudit: $audit"
  grep -qx "Windows owner $(m .security.owner)" <<<"$audit" || fail "ntfssecaudit owner of /$name: $audit"
  grep -qx "Windows group $(m .security.group)" <<<"$audit" || fail "ntfssecaudit group of /$name: $audit"
}

case_restore() {
  require_ntfs "$work/scratch"
  local mode delivery image mnt=$work/mnt variant
  for mode in windows xattr; do
    variant=$([[ $mode == xattr ]] && echo -xattr || true)
    make_stream "$variant"
    for delivery in memory callback; do
      image=$work/$mode-$delivery.img
      ntfs_make "$image" 32M
      ntfs_mount "$image" "$mnt" "$mode"
      local args=(stream "$work/stream$variant.bws" -o "$mnt/f" --json --target ntfs)
      [[ $delivery == callback ]] && args+=(--callback)
      "$restore" "${args[@]}" >"$work/result.json" 2>"$work/stderr" ||
        fail "$mode/$delivery: kelp-restore exited $?: $(cat "$work/stderr")"
      jq -e '.kind == "result" and .not_restored == ["BACKUP_LINK", "BACKUP_PROPERTY_DATA"]' \
        "$work/result.json" >/dev/null || fail "$mode/$delivery: result $(cat "$work/result.json")"
      ls -a "$mnt" | grep -q kelp- && fail "$mode/$delivery: a temporary file is left: $(ls -a "$mnt")"
      ntfs_unmount "$mnt"
      check_data "$image" f "$([[ $mode == windows ]] && echo yes || echo no)"
      check_metadata "$image" f
      # A set of two streams on a volume of its own, two workers: --target
      # applies to every item. An object id is unique on a volume, so the
      # second stream is the example without one.
      mkdir -p "$work/set-in"
      cp "$work/stream$variant.bws" "$work/set-in/a.bws"
      jq '.records |= map(select(.type != "object_id"))' "$work/description$variant.json" \
        >"$work/description-no-id.json"
      winstream write "$work/description-no-id.json" "$work/set-in/b.bws" "$work/manifest-no-id.json"
      image=$work/$mode-$delivery-set.img
      ntfs_make "$image" 32M
      ntfs_mount "$image" "$mnt" "$mode"
      args=(stream "$work/set-in/a.bws" "$work/set-in/b.bws" -o "$mnt/set" -j 2 --json --target ntfs)
      [[ $delivery == callback ]] && args+=(--callback)
      "$restore" "${args[@]}" >"$work/set.json" 2>"$work/stderr" ||
        fail "$mode/$delivery: the set exited $?: $(cat "$work/stderr")"
      jq -se 'map(select(.kind == "result" and .not_restored == ["BACKUP_LINK", "BACKUP_PROPERTY_DATA"]))
        | length == 2' "$work/set.json" >/dev/null ||
        fail "$mode/$delivery: set results $(cat "$work/set.json")"
      ls -a "$mnt/set" | grep -q kelp- && fail "$mode/$delivery: a temporary file is left: $(ls -a "$mnt/set")"
      ntfs_unmount "$mnt"
      local name
      for name in set/a set/b; do
        check_data "$image" "$name" "$([[ $mode == windows ]] && echo yes || echo no)"
      done
      check_metadata "$image" set/a
    done
  done
}

case_refusals() {
  require_ntfs "$work/scratch"
  make_stream
  local sd oid mountpoint image=$work/refusals.img mnt=$work/mnt
  sd=$(od -An -tx1 -v "$work/sd.bin" | tr -d ' \n')
  oid=$(od -An -tx1 -v "$work/object-id.bin" | tr -d ' \n')
  # A mount point (junction) to \??\C:\x: only directories take it.
  mountpoint=$(/usr/bin/python3 -c '
import struct
sub = "\\??\\C:\\x".encode("utf-16-le"); pr = "C:\\x".encode("utf-16-le")
buf = struct.pack("<HHHH", 0, len(sub), len(sub) + 2, len(pr)) + sub + b"\0\0" + pr + b"\0\0"
print((struct.pack("<IHH", 0xA0000003, len(buf), 0) + buf).hex())')
  # name | mode | records | what the one line must say
  local cases=(
    "broken-descriptor|windows|3::01000480|invalid security descriptor record at offset 0: "
    "broken-ea-chain|windows|2::0000000000050100410000|invalid extended attributes record at offset 0: "
    "broken-reparse|windows|8::0c0000a0ff000000|invalid reparse point record at offset 0: "
    "object-id-size|windows|7::0011223344|invalid object id record at offset 0: "
    "two-descriptors|windows|3::$sd 3::$sd|a second security descriptor record at offset $((20 + ${#sd} / 2))"
    "two-streams-one-name|windows|4::a:\$DATA:41 4::a:\$DATA:42|a second alternate stream named 'a'"
    "name-with-slash|windows|4::../x:\$DATA:41|invalid name of the alternate stream record at offset 0"
    "name-with-colon|windows|4::a:b:\$DATA:41|invalid name of the alternate stream record at offset 0"
    "name-lone-surrogate|windows|4::a\\ud800:\$DATA:41|invalid name of the alternate stream record at offset 0"
    "stream-too-big-for-xattr|xattr|4::big:\$DATA:@65537|keeps at most 65536: Argument list too long"
    "object-id-twice-on-volume|windows|7::$oid|cannot keep the object id \\(record at offset 0\\) as system.ntfs_object_id: File exists"
    "stream-beyond-the-volume|windows|4::big:\$DATA:@20000000|:big: write error: No space left on device"
    "mount-point-on-a-file|windows|8::$mountpoint|cannot keep the reparse point \\(record at offset 0\\) as system.ntfs_reparse_data: Invalid argument"
  )
  local row name mode records expected mounted=
  for row in "${cases[@]}"; do
    IFS='|' read -r name mode records expected <<<"$row"
    if [[ $mode != "$mounted" ]]; then
      [[ -n $mounted ]] && ntfs_unmount "$mnt"
      ntfs_make "$image" 16M
      ntfs_mount "$image" "$mnt" "$mode"
      mounted=$mode
      # The object id the twice case restores is already on this volume.
      touch "$mnt/taken"
      setfattr -n system.ntfs_object_id -v "0x$oid" "$mnt/taken"
    fi
    read -ra record_args <<<"$records"
    raw_stream "$work/$name.bws" "${record_args[@]}"
    printf 'old' >"$mnt/$name"
    if "$restore" --quiet stream "$work/$name.bws" -o "$mnt/$name" 2>"$work/stderr"; then
      fail "$name: kelp-restore exited 0; expected: $expected"
    else
      local status=$?
      ((status == 1)) || fail "$name: exit status $status, not 1: $(cat "$work/stderr")"
    fi
    (($(wc -l <"$work/stderr") == 1)) || fail "$name: more than one line: $(cat "$work/stderr")"
    grep -Eq -- "$expected" "$work/stderr" || fail "$name: said '$(cat "$work/stderr")'; expected: $expected"
    [[ $(cat "$mnt/$name") == old ]] || fail "$name: OUT changed"
    ls -a "$mnt" | grep -q kelp- && fail "$name: a temporary file is left: $(ls -a "$mnt")"
  done
  ntfs_unmount "$mnt"
}

case_other_fs() {
  make_stream
  # The listing decodes the records besides data.
  local listing
  listing=$("$restore" stream --list "$work/stream.bws")
  grep -q "owner $(m .security.owner), group $(m .security.group), 3 ACEs" <<<"$listing" ||
    fail "listing shows no owner: $listing"
  grep -q "A (1 bytes), KELP.NOTE (19 bytes), ODD (5 bytes)" <<<"$listing" || fail "listing shows no EAs: $listing"
  grep -q "symbolic link -> $(m .reparse.print | sed 's/\\/\\\\/g')" <<<"$listing" || fail "listing shows no link target: $listing"
  grep -q "{706c656b-6f2d-6a62-6563-742d69642d31}" <<<"$listing" || fail "listing shows no object id: $listing"
  "$restore" stream --list --json "$work/stream.bws" |
    jq -se 'map(select(.stream_id == 3))[0].owner == $o' --arg o "$(m .security.owner)" >/dev/null ||
    fail "the JSON listing has no owner"
  "$restore" stream --list --json "$work/stream.bws" |
    jq -se --argjson names "$(jq -c '[.streams[].name]' "$manifest")" \
      '[.[] | select(.stream_id == 4) | .stream_name] == $names' >/dev/null ||
    fail "the JSON listing does not name the alternate streams"
  mkdir -p "$work/out"
  "$restore" stream "$work/stream.bws" -o "$work/out/f" --json >"$work/result.json" 2>"$work/stderr" ||
    fail "kelp-restore exited $?: $(cat "$work/stderr")"
  cmp "$work/out/f" "$(m .data.expected)" || fail "the data differs"
  grep -q "; not restored: security descriptor, 3 alternate streams (74123 bytes), extended attributes, object id, reparse point, BACKUP_LINK, BACKUP_PROPERTY_DATA$" \
    "$work/stderr" || fail "summary: $(cat "$work/stderr")"
  jq -e '.target == "data" and (.not_restored | length) == 7' "$work/result.json" >/dev/null ||
    fail "result: $(cat "$work/result.json")"
  printf 'old' >"$work/out/g"
  if "$restore" --quiet stream "$work/stream.bws" -o "$work/out/g" --target ntfs 2>"$work/stderr"; then
    fail "--target ntfs off ntfs-3g exited 0"
  fi
  grep -q -- "--target ntfs needs the output on an ntfs-3g mount" "$work/stderr" || fail "said $(cat "$work/stderr")"
  [[ $(cat "$work/out/g") == old ]] || fail "--target ntfs changed OUT"
}

case_${1//-/_}
