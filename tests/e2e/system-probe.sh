#!/usr/bin/env bash
# Proves the system test harness and the formats of Windows metadata on the
# real targets, with standard tools only: a stream from winstream.py is laid
# onto the target by hand, in the form the target takes, and read back
# through the target's own tools.
#
#   system-probe.sh ntfs     an NTFS image through ntfs-3g, read back from the
#                            unmounted image with ntfscat, ntfsinfo, ntfssecaudit
#   system-probe.sh samba    a share of a private smbd, read back with
#                            smbclient and smbcacls
#
# Environment (set by ctest): KELP_WORK, a scratch folder of this case
# (emptied first); without it a temporary folder is used and removed.
# Needs root; exits 77 where the machine refuses FUSE, loop mounts or smbd.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
lib=$here/lib
source "$lib/ntfs-volume.sh"
source "$lib/samba-server.sh"
source "$lib/system-case.sh"

case_workdir kelp-probe


# m QUERY: a value from the stream's manifest (jq syntax, raw output).
m() { jq -r "$1" "$work/manifest.json"; }

hex_of() { od -An -tx1 -v "$1" | tr -d ' \n'; }

# set_xattr FILE NAME VALUE_FILE [SUFFIX_HEX]: setxattr(2) with the file's
# bytes (and SUFFIX), not through setfattr's command line, which cannot carry
# values over 64 KiB of hex.
set_xattr() {
  /usr/bin/python3 -c 'import os, sys
os.setxattr(sys.argv[1], sys.argv[2], open(sys.argv[3], "rb").read() + bytes.fromhex(sys.argv[4]))' \
    "$1" "$2" "$3" "${4:-}"
}

# refused ERRNO_TEXT FILE NAME VALUE_FILE: setting the attribute must fail
# with that error (a format rule the target enforces).
refused() {
  local expected=$1 out
  shift
  if out=$(set_xattr "$@" 2>&1); then fail "setting $2 on $1 from $3 was accepted; expected: $expected"; fi
  grep -q -- "$expected" <<<"$out" || fail "setting $2 on $1 from $3 said: $out; expected: $expected"
}

# The stream with every kind of record, its manifest, each data stream's
# bytes in expected/, and the target forms of its metadata records.
make_stream() {
  mkdir -p "$work/expected"
  winstream example >"$work/description.json"
  winstream write "$work/description.json" "$work/stream.bws" "$work/manifest.json" --expected "$work/expected"
  winstream dump "$work/stream.bws" >"$work/stream.txt" || fail "winstream's stream does not walk: $(cat "$work/stream.txt")"
  local form
  for form in sd ntfs-ea ntacl object-id reparse; do
    winstream value "$work/manifest.json" "$form" "$work/$form.bin"
  done
}

# put_stream DEST JQ_PATH: writes the data stream at JQ_PATH in the manifest
# (.data or .streams[i]) to DEST, its ranges only with the rest left as holes.
put_stream() {
  local dest=$1 path=$2 source offset length
  source=$(m "$path.expected")
  if [[ $(m "$path.sparse") != true ]]; then
    cat "$source" >"$dest"
    return
  fi
  : >"$dest"
  while read -r offset length; do
    dd if="$source" of="$dest" bs=64K skip="$offset" seek="$offset" count="$length" \
      iflag=skip_bytes,count_bytes oflag=seek_bytes conv=notrunc status=none
  done < <(m "$path.ranges[] | \"\(.[0]) \(.[1])\"")
  truncate -s "$(m "$path.size")" "$dest"
}

stream_count() { m '.streams | length'; }

# ---- NTFS ----

case_ntfs() {
  require_ntfs "$work/scratch"
  make_stream
  local image=$work/ntfs.img mnt=$work/ntfs i name
  ntfs_make "$image" 64M
  ntfs_mount "$image" "$mnt" windows
  put_stream "$mnt/f" .data
  for ((i = 0; i < $(stream_count); i++)); do
    put_stream "$mnt/f:$(m ".streams[$i].name")" ".streams[$i]"
  done
  ntfs_refusals "$mnt"
  # The order that works: data and streams, EAs, object id, descriptor.
  set_xattr "$mnt/f" system.ntfs_ea "$work/ntfs-ea.bin"
  set_xattr "$mnt/f" system.ntfs_object_id "$work/object-id.bin"
  set_xattr "$mnt/f" system.ntfs_acl "$work/sd.bin"
  # A reparse point makes lstat of its name fail until the inode leaves the
  # cache, so it goes on a file of its own that nothing reads through FUSE.
  touch "$mnt/link"
  set_xattr "$mnt/link" system.ntfs_reparse_data "$work/reparse.bin"
  # The whole object id (birth ids too) comes back only through ntfs-3g.
  [[ $(getfattr --absolute-names --only-values -e hex -n system.ntfs_object_id "$mnt/f" | hex_of /dev/stdin) == $(m .object_id.hex) ]] ||
    fail "system.ntfs_object_id does not read back as written"
  ntfs_unmount "$mnt"

  ntfs_check_streams "$image"
  ntfs_check_metadata "$image"
  ntfs_check_xattr_mode "$image" "$mnt"
}

# What ntfs-3g refuses, so that a restore has to convert: BackupRead's EA
# list (last next-entry offset 0) and a descriptor with bytes after its end.
ntfs_refusals() {
  local mnt=$1
  touch "$mnt/refusals"
  m .ea_record_hex | /usr/bin/python3 -c 'import sys; sys.stdout.buffer.write(bytes.fromhex(sys.stdin.read()))' >"$work/ea-record.bin"
  cat "$work/sd.bin" <(printf '\0\0\0\0') >"$work/sd-trailing.bin"
  refused "Invalid argument" "$mnt/refusals" system.ntfs_ea "$work/ea-record.bin"
  refused "Invalid argument" "$mnt/refusals" system.ntfs_acl "$work/sd-trailing.bin"
}

ntfs_check_streams() {
  local image=$1 i name info
  ntfscat "$image" /f | cmp - "$(m .data.expected)" || fail "ntfscat /f differs from the data"
  for ((i = 0; i < $(stream_count); i++)); do
    name=$(m ".streams[$i].name")
    ntfscat -a DATA -n "$name" "$image" /f | cmp - "$(m ".streams[$i].expected")" ||
      fail "ntfscat -a DATA -n $name differs from the stream"
  done
  # Holes stay holes: the runlist of each sparse stream has <HOLE> runs.
  ntfsinfo -v -F /f "$image" >"$work/ntfsinfo.txt"
  data_with_holes "$work/ntfsinfo.txt" >"$work/holes.txt"
  grep -qx unnamed "$work/holes.txt" || fail "ntfsinfo shows no hole in /f's data: see $work/ntfsinfo.txt"
  for ((i = 0; i < $(stream_count); i++)); do
    name=$(m ".streams[$i].name")
    [[ $(m ".streams[$i].sparse") == true ]] || continue
    grep -qxF "$name" "$work/holes.txt" || fail "ntfsinfo shows no hole in /f:$name: see $work/ntfsinfo.txt"
  done
}

# data_with_holes NTFSINFO: the $DATA attributes in ntfsinfo -v output whose
# runlist has a hole, one a line, by name ("unnamed" for the file's data).
data_with_holes() {
  awk '
    /^Dumping attribute / { flush(); data = ($3 == "$DATA"); name = "unnamed"; hole = 0; next }
    data && /^\tAttribute name:/ { sub(/^[^\x27]*\x27/, ""); sub(/\x27$/, ""); name = $0 }
    data && /<HOLE>/ { hole = 1 }
    function flush() { if (data && hole) print name; data = 0 }
    END { flush() }' "$1"
}

ntfs_check_metadata() {
  local image=$1 audit info ea_count
  ntfscat -a EA "$image" /f | cmp - "$work/ntfs-ea.bin" || fail "the \$EA attribute differs from the EAs written"
  ea_count=$(grep -c $'^\tName:\t\t' "$work/ntfsinfo.txt" || true)
  ((ea_count == $(m '.eas | length'))) || fail "ntfsinfo lists $ea_count EAs"
  ntfscat -a OBJECT_ID "$image" /f | cmp - <(head -c 16 "$work/object-id.bin") ||
    fail "the \$OBJECT_ID attribute differs from the object id"
  ntfscat -a REPARSE_POINT "$image" /link | cmp - "$work/reparse.bin" ||
    fail "the \$REPARSE_POINT attribute differs from the reparse data"
  # Read whole before matching: grep -q stopping early would break the pipe.
  info=$(ntfsinfo -F /link "$image")
  grep -q $'Reparse tag:\t\t 0xa000000c (symlink)' <<<"$info" || fail "ntfsinfo shows no symlink tag: $info"
  # ntfssecaudit lays the descriptor out anew: compare owner, group and ACEs.
  audit=$(ntfssecaudit -v "$image" /f 2>&1) || fail "ntfssecaudit: $audit"
  grep -qx "Windows owner $(m .security.owner)" <<<"$audit" || fail "ntfssecaudit owner: $audit"
  grep -qx "Windows group $(m .security.group)" <<<"$audit" || fail "ntfssecaudit group: $audit"
  # Its hex dump lines: an offset, then 4-byte groups in byte order.
  grep -E '^ +[0-9a-f]{6} ' <<<"$audit" | awk '{$1 = ""; print}' >"$work/audit.hex"
  same_acl "$(winstream sddl sd-hex "$work/audit.hex")" "ntfssecaudit /f"
}

# same_acl JSON WHERE: the descriptor JSON from winstream.py sddl has the
# manifest's owner, group and ACEs.
same_acl() {
  local got=$1 key
  for key in owner group dacl sacl; do
    jq -e --argjson got "$got" --arg key "$key" '$got[$key] == .security[$key]' "$work/manifest.json" >/dev/null ||
      fail "$2: $key is $(jq -c ".$key" <<<"$got"), not $(m ".security.$key | tojson")"
  done
}

# streams_interface=xattr shows the same streams as user.NAME attributes.
ntfs_check_xattr_mode() {
  local image=$1 mnt=$2 name
  ntfs_mount "$image" "$mnt" xattr
  name=$(m '.streams[0].name')
  getfattr --absolute-names --only-values -n "user.$name" "$mnt/f" | cmp - "$(m '.streams[0].expected')" ||
    fail "user.$name differs in xattr mode"
  ntfs_unmount "$mnt"
}

# ---- Samba ----

case_samba() {
  require_samba "$work/samba"
  samba_start "$work/samba"
  make_stream
  local f=$SMB_PATH/f i name size
  cp "$(m .data.expected)" "$f"
  set_xattr "$f" security.NTACL "$work/ntacl.bin"
  for ((i = 0; i < $(stream_count); i++)); do
    name=$(m ".streams[$i].name")
    size=$(m ".streams[$i].size")
    if ((size > 65535)); then
      # An attribute value holds at most 64 KiB: larger streams do not fit.
      refused "Argument list too long" "$f" "user.DosStream.$name:\$DATA" "$(m ".streams[$i].expected")" 00
      continue
    fi
    # Samba 4.17 takes the value's last byte for a terminating zero.
    set_xattr "$f" "user.DosStream.$name:\$DATA" "$(m ".streams[$i].expected")" 00
  done
  samba_check_streams
  samba_check_acl
  samba_check_naive_ntacl
}

samba_check_streams() {
  local info i name size
  info=$(smb_allinfo f) || fail "allinfo f: $info"
  echo "$info" >"$work/allinfo.txt"
  grep -qxF "stream: [::\$DATA], $(m .data.size) bytes" <<<"$info" || fail "allinfo has no unnamed stream line: $info"
  for ((i = 0; i < $(stream_count); i++)); do
    name=$(m ".streams[$i].name")
    size=$(m ".streams[$i].size")
    ((size <= 65535)) || continue
    grep -qxF "stream: [:$name:\$DATA], $size bytes" <<<"$info" || fail "allinfo has no line for $name: $info"
    smb_get "f:$name" "$work/got" >/dev/null 2>&1 || fail "smbclient get f:$name failed"
    cmp "$work/got" "$(m ".streams[$i].expected")" || fail "f:$name differs over SMB"
  done
}

# smbcacls --numeric prints OWNER:, GROUP: and one ACL:SID:TYPE/FLAGS/MASK
# line per ACE, in the descriptor's order.
samba_check_acl() {
  local acl expected
  acl=$(smb_cacls f) || fail "smbcacls f: $acl"
  echo "$acl" >"$work/smbcacls.txt"
  expected=$(m '"OWNER:\(.security.owner)", "GROUP:\(.security.group)",
    (.security.dacl[] | "ACL:\(.sid):\(.numeric)")')
  diff <(grep -E '^(OWNER|GROUP|ACL):' <<<"$acl") - <<<"$expected" >&2 ||
    fail "smbcacls f differs from the descriptor (above: < smbcacls, > the stream's)"
  getfattr --absolute-names --only-values -n security.NTACL "$SMB_PATH/f" >"$work/ntacl-back.bin"
  same_acl "$(winstream sddl ntacl "$work/ntacl-back.bin")" "security.NTACL of f"
}

# The descriptor copied after the NTACL header as it is, its offsets not
# shifted by the header's 8 bytes, is what smbd refuses.
samba_check_naive_ntacl() {
  local out
  touch "$SMB_PATH/naive"
  cat <(printf '\x01\x00\x01\x00\x00\x00\x02\x00') "$work/sd.bin" >"$work/ntacl-naive.bin"
  set_xattr "$SMB_PATH/naive" security.NTACL "$work/ntacl-naive.bin"
  if out=$(smb_cacls naive 2>&1); then fail "smbcacls read an NTACL with unshifted offsets: $out"; fi
  grep -q NT_STATUS_INVALID_PARAMETER <<<"$out" || fail "smbcacls naive said: $out"
}

case ${1:-} in
  ntfs) case_ntfs ;;
  samba) case_samba ;;
  *)
    echo "usage: $0 ntfs|samba" >&2
    exit 2
    ;;
esac
echo "system-probe $1: ok"
