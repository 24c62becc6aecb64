#!/usr/bin/env bash
# kelp-restore stream --target samba into the folder of a private smbd's
# share, read back over SMB as a Windows client reads it.
#
#   samba.sh restore    winstream.py's stream with every kind of record, in
#                       both deliveries: data (holes kept, the sparse
#                       attribute), each alternate stream with its size and
#                       bytes, the EAs, the descriptor (smbcacls and
#                       security.NTACL through python3-samba); the longest
#                       name and the largest stream a share takes
#   samba.sh refusals   what a share cannot hold and what the file system
#                       refuses, as a table: one line naming the record,
#                       exit 1, OUT untouched, no temporary file left
#
# Environment (set by ctest): KELP_BIN, KELP_WORK (emptied first). Needs
# root; exits 77 where the machine refuses the loop mount or smbd's socket.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
lib=$here/lib
# shellcheck source=SCRIPTDIR/lib/samba-server.sh
source "$lib/samba-server.sh"
source "$lib/system-case.sh"

: "${KELP_BIN:?set KELP_BIN to the folder of kelp-restore}"
restore=$KELP_BIN/kelp-restore
case_workdir kelp-samba

# no_temp_left DIR WHO: the restore left no temporary file in DIR.
no_temp_left() {
  local left
  left=$(find "$1" -maxdepth 1 -name '*kelp-*' -print)
  [[ -z $left ]] || fail "$2: a temporary file is left: $left"
}

manifest=$work/manifest.json
m() { jq -r "$1" "$manifest"; }

# The longest stream name and the largest stream a share takes: the
# attribute name user.DosStream.NAME:$DATA has at most 255 bytes, its value
# at most 65536, one of them the terminating 0 byte.
longest_name=$(printf 'n%.0s' {1..234})
largest_stream=65535

# make_stream [full]: winstream.py's example as stream$variant.bws with its
# manifest and each data stream's bytes in expected$variant/. By default the
# sparse alternate stream is cut to 60000 bytes, as a share keeps at most
# 64 KiB a stream, and a stream with the longest name and the largest size
# is added; "full" leaves the example as it is.
make_stream() {
  local variant=${1:+-$1}
  mkdir -p "$work/expected$variant"
  winstream example >"$work/example.json"
  if [[ -z $variant ]]; then
    jq --arg name "$longest_name" --argjson size "$largest_stream" '.records |= map(
          if .type == "stream" and .size then .size = 60000 | .ranges |= map(select(.offset < 60000))
          else . end) |
        .records += [{type: "stream", name: $name, content: {random: $size, seed: 7}}]' \
      "$work/example.json" >"$work/description.json"
  else
    cp "$work/example.json" "$work/description$variant.json"
  fi
  manifest=$work/manifest$variant.json
  winstream write "$work/description$variant.json" "$work/stream$variant.bws" "$manifest" \
    --expected "$work/expected$variant"
}

# check_share FILE: FILE on the share as smbclient, smbcacls and the
# attributes show it, against the manifest.
check_share() {
  local file=$1 info i name size acl expected
  info=$(smb_allinfo "$file") || fail "allinfo $file: $info"
  echo "$info" >"$work/allinfo-$file.txt"
  grep -qxF "stream: [::\$DATA], $(m .data.size) bytes" <<<"$info" || fail "allinfo $file has no unnamed stream line: $info"
  # The data is sparse: Samba shows the sparse attribute (s) with archive (A).
  grep -qx 'attributes: sA (220)' <<<"$info" || fail "allinfo $file shows no sparse attribute: $info"
  # user.DOSATTRIB as Samba's own NDR decoder reads it.
  local dos
  dos=$(/usr/bin/python3 -c 'import os, sys
from samba.dcerpc import xattr
from samba.ndr import ndr_unpack
d = ndr_unpack(xattr.DOSATTRIB, os.getxattr(sys.argv[1], "user.DOSATTRIB"))
print(d.version, hex(d.info.valid_flags), hex(d.info.attrib))' "$SMB_PATH/$file") || fail "user.DOSATTRIB of $file: $dos"
  [[ $dos == "5 0x1 0x220" ]] || fail "user.DOSATTRIB of $file: version, valid flags, attributes $dos"
  smb_get "$file" "$work/got" >/dev/null || fail "smbclient get $file failed"
  cmp "$work/got" "$(m .data.expected)" || fail "$file differs over SMB"
  (($(stat -c %b "$SMB_PATH/$file") * 512 < $(m .data.size))) ||
    fail "$file keeps no hole: $(stat -c '%b blocks of %B bytes for %s bytes' "$SMB_PATH/$file")"
  (($(grep -c '^stream: \[:[^:]' <<<"$info") == $(m '.streams | length'))) ||
    fail "allinfo $file lists other streams than the stream's: $info"
  for ((i = 0; i < $(m '.streams | length'); i++)); do
    name=$(m ".streams[$i].name")
    size=$(m ".streams[$i].size")
    grep -qxF "stream: [:$name:\$DATA], $size bytes" <<<"$info" || fail "allinfo $file has no line for $name ($size bytes): $info"
    smb_get "$file:$name" "$work/got" >/dev/null || fail "smbclient get $file:$name failed"
    cmp "$work/got" "$(m ".streams[$i].expected")" || fail "$file:$name differs over SMB"
  done

  # smbcacls --numeric: OWNER:, GROUP:, then one ACL:SID:TYPE/FLAGS/MASK
  # line per ACE, in the descriptor's order.
  acl=$(smb_cacls "$file") || fail "smbcacls $file: $acl"
  expected=$(m '"OWNER:\(.security.owner)", "GROUP:\(.security.group)",
    (.security.dacl[] | "ACL:\(.sid):\(.numeric)")')
  diff <(grep -E '^(OWNER|GROUP|ACL):' <<<"$acl") - <<<"$expected" >&2 ||
    fail "smbcacls $file differs from the descriptor (above: < smbcacls, > the stream's)"
  getfattr --absolute-names --only-values -n security.NTACL "$SMB_PATH/$file" >"$work/ntacl-back.bin"
  local got key
  got=$(winstream sddl ntacl "$work/ntacl-back.bin") || fail "ndr_unpack of security.NTACL of $file: $got"
  for key in owner group dacl sacl; do
    jq -e --argjson got "$got" --arg key "$key" '$got[$key] == .security[$key]' "$manifest" >/dev/null ||
      fail "security.NTACL of $file: $key is $(jq -c ".$key" <<<"$got"), not $(m ".security.$key | tojson")"
  done

  # Each EA as user.NAME with its value; smbclient lists them as the file's EAs.
  local eas
  eas=$(smb_client "geteas \"$file\"") || fail "geteas $file: $eas"
  for ((i = 0; i < $(m '.eas | length'); i++)); do
    name=$(m ".eas[$i].name")
    [[ $(getfattr --absolute-names --only-values -n "user.$name" "$SMB_PATH/$file" | od -An -tx1 -v | tr -d ' \n') == \
      $(m ".eas[$i].value_hex") ]] || fail "user.$name of $file differs from the EA"
    grep -q "^$name (" <<<"$eas" || fail "geteas $file does not list $name: $eas"
  done
}

case_restore() {
  require_samba "$work"
  samba_start "$work/server"
  make_stream
  local delivery file
  for delivery in memory callback; do
    file=f-$delivery
    local args=(stream "$work/stream.bws" -o "$SMB_PATH/$file" --json --target samba)
    [[ $delivery == callback ]] && args+=(--callback)
    "$restore" "${args[@]}" >"$work/result.json" 2>"$work/stderr" ||
      fail "$delivery: kelp-restore exited $?: $(cat "$work/stderr")"
    jq -e '.kind == "result" and .target == "samba share" and
        .not_restored == ["object id", "reparse point", "BACKUP_LINK", "BACKUP_PROPERTY_DATA"]' \
      "$work/result.json" >/dev/null || fail "$delivery: result $(cat "$work/result.json")"
    no_temp_left "$SMB_PATH" "$delivery"
    check_share "$file"
  done
  # The listing says which EA flags a share cannot keep.
  "$restore" stream --list "$work/stream.bws" | grep -q "ODD (5 bytes); flags ODD 0x80 (not kept on a Samba share)$" ||
    fail "the listing does not say the EA flags are lost: $("$restore" stream --list "$work/stream.bws" | grep KELP.NOTE)"
  "$restore" stream --list --json "$work/stream.bws" | jq -se 'map(select(.stream_id == 2))[0].eas | map(.flags) == [0, 0, 128]' >/dev/null ||
    fail "the JSON listing has not each EA's flags"
  # A share is an ordinary folder: without --target samba the data alone.
  "$restore" --quiet stream "$work/stream.bws" -o "$SMB_PATH/plain" --json >"$work/result.json" ||
    fail "kelp-restore without --target exited $?"
  jq -e '.target == "data"' "$work/result.json" >/dev/null || fail "without --target: $(cat "$work/result.json")"
  getfattr -d -m - "$SMB_PATH/plain" 2>/dev/null | grep -q . && fail "without --target, plain has attributes"
  return 0
}

# ea_hex NAME VALUE: one FILE_FULL_EA_INFORMATION entry, as BackupRead ends it.
ea_hex() {
  /usr/bin/python3 -c 'import struct, sys
n, v = sys.argv[1].encode(), sys.argv[2].encode()
print((struct.pack("<IBBH", 0, 0, len(n), len(v)) + n + b"\0" + v).hex())' "$1" "$2"
}

# ext4_folder DIR FEATURES: a 16 MiB ext4 image made with mkfs.ext4 -O
# FEATURES ("^ea_inode" for none), loop-mounted at DIR until the exit.
ext4_folder() {
  local dir=$1 image=$1.img out
  truncate -s 16M "$image"
  out=$(mkfs.ext4 -q -F -O "$2" "$image" 2>&1) || fail "mkfs.ext4: $out"
  mkdir -p "$dir"
  if ! out=$(mount -o loop "$image" "$dir" 2>&1); then
    grep -Eqi -- "$_smb_refusals" <<<"$out" && skip "cannot loop-mount an ext4 image here: $out"
    fail "mount -o loop $image: $out"
  fi
  on_exit umount "$dir"
  chmod 0777 "$dir"
}

# ramfs_folder DIR: a ramfs, which keeps no extended attributes at all,
# mounted at DIR until the exit.
ramfs_folder() {
  local out
  mkdir -p "$1"
  if ! out=$(mount -t ramfs ramfs "$1" 2>&1); then
    grep -Eqi -- "$_smb_refusals" <<<"$out" && skip "cannot mount a ramfs here: $out"
    fail "mount -t ramfs: $out"
  fi
  on_exit umount "$1"
  chmod 0777 "$1"
}

case_refusals() {
  require_samba "$work"
  make_stream
  make_stream full
  local sd
  sd=$(jq -r .security.hex "$work/manifest.json")
  ext4_folder "$work/big" ea_inode
  ext4_folder "$work/small" ^ea_inode
  ramfs_folder "$work/ramfs"
  # nobody's own folder on a share's file system: it may write files there,
  # and user.* attributes on them, but not security.NTACL.
  mkdir "$work/big/nobody"
  chown nobody:nogroup "$work/big/nobody"
  chmod 0755 "$work"
  # name | folder | user | stream (a file in $work, or records) | what the one line must say
  local cases=(
    "no-ea-inode|small|root|stream.bws|cannot keep the alternate stream '.+' \\(record at offset [0-9]+\\) as user\\.DosStream\\..+:\\\$DATA: No space left on device \\(the file system has no room"
    "no-user-attributes|ramfs|root|stream.bws|cannot keep the alternate stream 'Zone\\.Identifier' \\(record at offset [0-9]+\\) as user\\.DosStream\\.Zone\\.Identifier:\\\$DATA: Operation not supported \\(the file system keeps no such"
    "not-superuser|big/nobody|nobody|3::$sd|cannot keep the security descriptor \\(record at offset 0\\) as security\\.NTACL: Operation not permitted \\(only the superuser"
    "ea-dosattrib|big|root|2::$(ea_hex dosattrib x)|the EA 'dosattrib' in the extended attributes \\(record at offset 0\\) would be user\\.dosattrib, an attribute Samba keeps for itself"
    "ea-dosstream|big|root|2::$(ea_hex DOSSTREAM.x y)|the EA 'DOSSTREAM\\.x' in the extended attributes \\(record at offset 0\\) would be user\\.DOSSTREAM\\.x, an attribute Samba"
    "ea-smbreparse|big|root|2::$(ea_hex SmbReparse x)|the EA 'SmbReparse' .* an attribute Samba keeps for itself"
    "name-too-long|big|root|4::${longest_name}n:\$DATA:41|invalid name of the alternate stream record at offset 0: byte [0-9]+: stream name is longer than 234 bytes"
    "stream-over-64k|big|root|4::big:\$DATA:@65536|the alternate stream 'big' \\(record at offset 0\\) holds 65536 bytes; a Samba share keeps at most 65535"
    "example-sparse-stream|big|root|stream-full.bws|the alternate stream 'holes' \\(record at offset [0-9]+\\) holds 70000 bytes; a Samba share keeps at most 65535"
  )
  local row name folder user records expected input out status
  for row in "${cases[@]}"; do
    IFS='|' read -r name folder user records expected <<<"$row"
    if [[ -f $work/$records ]]; then
      input=$work/$records
    else
      input=$work/$name.bws
      read -ra record_args <<<"$records"
      raw_stream "$input" "${record_args[@]}"
    fi
    chmod 0644 "$input"
    out=$work/$folder/$name
    printf 'old' >"$out"
    chown "$user" "$out"
    local as=()
    # Another user cannot write a coverage build's profile counters beside
    # the objects: they go to a folder of its own (GCOV_PREFIX), or gcov's
    # complaint would add lines to the one line checked here.
    if [[ $user != root ]]; then
      mkdir -p -m 1777 "$work/profile-counters"
      as=(env GCOV_PREFIX="$work/profile-counters" setpriv --reuid="$user" --regid=nogroup --clear-groups)
    fi
    status=0
    "${as[@]}" "$restore" --quiet stream "$input" -o "$out" --target samba 2>"$work/stderr" || status=$?
    { printf '%s: ' "$name"; cat "$work/stderr"; } >>"$work/lines.txt"
    ((status == 1)) || fail "$name: exit status $status, not 1: $(cat "$work/stderr")"
    (($(wc -l <"$work/stderr") == 1)) || fail "$name: not one line: $(cat "$work/stderr")"
    grep -Eq -- "$expected" "$work/stderr" || fail "$name: said '$(cat "$work/stderr")'; expected: $expected"
    [[ $(cat "$out") == old ]] || fail "$name: OUT changed"
    no_temp_left "$work/$folder" "$name"
  done
  return 0
}

"case_${1//-/_}"
