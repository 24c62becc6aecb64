# shellcheck shell=bash
# What every system case (ntfs.sh, samba.sh, system-probe.sh) starts with
# (sourced, bash, after the volume or server library it needs):
#
#   case_workdir NAME   sets `work` to KELP_WORK (as ctest sets it) or to a new
#                       /tmp/NAME.XXXXXX removed at exit, and empties it
#   fail MESSAGE...     prints "FAIL: MESSAGE" and exits 1
#   winstream ARGS...   runs the independent stream writer, winstream.py, with
#                       Debian's python3 (which imports python3-samba)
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
