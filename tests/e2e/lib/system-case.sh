# shellcheck shell=bash
# What every system case (ntfs.sh, samba.sh, system-probe.sh) starts with
# (sourced, bash, after the volume or server library it needs):
#
#   case_workdir NAME   sets `work` to KELP_WORK (as ctest sets it) or to a new
#                       /tmp/NAME.XXXXXX removed at exit, and empties it
#   fail MESSAGE...     prints "FAIL: MESSAGE" and exits 1
#   winstream ARGS...   runs the independent stream writer, winstream.py, with
#                       Debian's python3 (which imports python3-samba)
#   raw_stream OUT RECORD...  writes a stream of hand-made records
_system_case_lib=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=SCRIPTDIR/cleanup.sh
source "$_system_case_lib/cleanup.sh"

case_workdir() {
  if [[ -n ${KELP_WORK:-} ]]; then
    work=$KELP_WORK
  else
    work=$(mktemp -d "/tmp/$1.XXXXXX")
    on_exit rm -rf "$work"
  fi
  fresh_dir "$work"
}

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

winstream() { /usr/bin/python3 "$_system_case_lib/winstream.py" "$@"; }

# raw_stream OUT RECORD...: a stream of records "ID:NAME:HEX" (NAME may be
# empty and may hold \uXXXX escapes; HEX the body; "@N" instead of HEX is N
# bytes of 0x41).
raw_stream() {
  /usr/bin/python3 - "$@" <<'EOF'
import struct, sys
out = bytearray()
for record in sys.argv[2:]:
    sid, rest = record.split(":", 1)
    name, body = rest.rsplit(":", 1)
    name = name.encode().decode("unicode_escape")  # \uD800 makes a lone surrogate
    name_bytes = name.encode("utf-16-le", "surrogatepass")
    data = b"A" * int(body[1:]) if body.startswith("@") else bytes.fromhex(body)
    out += struct.pack("<IIQI", int(sid), 0, len(data), len(name_bytes)) + name_bytes + data
open(sys.argv[1], "wb").write(out)
EOF
}
