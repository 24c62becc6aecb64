# shellcheck shell=bash
# Cleanup on exit for the system test libraries (sourced, bash).
#
#   on_exit COMMAND...     run COMMAND when the script exits, however it exits;
#                          commands run last registered first, so a server is
#                          stopped before the file system under it is unmounted
#   skip MESSAGE...        print MESSAGE and exit 77, the code ctest counts as
#                          a skip (SKIP_RETURN_CODE 77)
#   fresh_dir DIR          empty DIR for a new run, unmounting first whatever an
#                          earlier run that was killed left mounted under it
#
# One EXIT trap serves every library, so sourcing two of them does not make
# the second replace the first one's trap.

[[ -n ${_kelp_cleanup_loaded:-} ]] && return 0
_kelp_cleanup_loaded=1

_kelp_exit_commands=()

on_exit() {
  _kelp_exit_commands+=("$(printf '%q ' "$@")")
}

# Runs every registered command even when one fails, and keeps the exit code
# the script was leaving with.
_kelp_run_exit_commands() {
  local status=$? i
  set +e
  # A case that is still inside a mount would keep it busy.
  cd /
  for ((i = ${#_kelp_exit_commands[@]} - 1; i >= 0; i--)); do
    eval "${_kelp_exit_commands[i]}"
  done
  _kelp_exit_commands=()
  exit "$status"
}
trap _kelp_run_exit_commands EXIT
# A signal ends the script through the EXIT trap, with the shell's code for it.
trap 'exit 130' INT
trap 'exit 143' TERM

skip() {
  echo "SKIP: $*" >&2
  exit 77
}

fresh_dir() {
  local dir=$1 target
  if [[ -d $dir ]]; then
    # Deepest mounts first; a FUSE mount whose process died needs the lazy form.
    while read -r target; do
      [[ -n $target ]] || continue
      umount "$target" 2>/dev/null || umount -l "$target" 2>/dev/null || true
    done < <(findmnt -rn -o TARGET | awk -v d="$dir/" 'index($0, d) == 1' | sort -r)
  fi
  rm -rf "$dir"
  mkdir -p "$dir"
}
