#!/usr/bin/env bash
# kelp-restore file against cp --sparse=always, side by side in one run, on a
# 1 GiB file with data and holes. Each copy runs ROUNDS times, alternating, and
# the fastest of each counts. Prints a table, the ratios of kelp-restore's
# throughput to cp's, and one JSON line for collection.
#
#   bench/driver_vs_cp.sh [BUILD_DIR] [MIB] [DATA_PERCENT] [ROUNDS]
#
# BUILD_DIR defaults to build/default; its bench/ directory holds the input
# and the copies while the script runs and is cleaned up afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
mib=${2:-1024}
percent=${3:-50}
rounds=${4:-5}
bin=$build/bin
work=$build/bench/driver_vs_cp
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT

"$bin/kelp-make-samples" big "$work/input.img" "$mib" "$percent"
bytes=$(stat -c %s "$work/input.img")
cat "$work/input.img" >/dev/null  # every contender reads from the page cache

now() { date +%s.%N; }

# time_one NAME COMMAND...: runs a copy; best[NAME] keeps the fastest, in seconds.
declare -A best
time_one() {
  local name=$1
  shift
  rm -f "$work/out.img"
  sync  # no contender pays for the dirty pages of the one before
  local start end
  start=$(now)
  "$@"
  end=$(now)
  cmp -s "$work/input.img" "$work/out.img" || { echo "$name: copy differs" >&2; exit 1; }
  local seconds
  seconds=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f", b - a }')
  if [[ -z ${best[$name]:-} ]] || awk -v s="$seconds" -v b="${best[$name]}" 'BEGIN { exit !(s < b) }'; then
    best[$name]=$seconds
  fi
}

for ((round = 0; round < rounds; ++round)); do
  time_one cp cp --sparse=always "$work/input.img" "$work/out.img"
  time_one kelp_memory "$bin/kelp-restore" --quiet file "$work/input.img" -o "$work/out.img"
  time_one kelp_callback "$bin/kelp-restore" --quiet file "$work/input.img" -o "$work/out.img" --callback
done

mibps() { awk -v n="$bytes" -v s="$1" 'BEGIN { printf "%.1f", n / 1048576 / s }'; }
ratio() { awk -v c="${best[cp]}" -v s="$1" 'BEGIN { printf "%.3f", c / s }'; }
printf '%s MiB input, %s%% data, best of %s rounds\n' "$mib" "$percent" "$rounds"
printf '%-32s %10s %12s %8s\n' copy seconds MiB/s "x cp"
printf '%-32s %10.3f %12s %8s\n' "cp --sparse=always" "${best[cp]}" "$(mibps "${best[cp]}")" 1.000
printf '%-32s %10.3f %12s %8s\n' "kelp-restore file (memory)" "${best[kelp_memory]}" \
  "$(mibps "${best[kelp_memory]}")" "$(ratio "${best[kelp_memory]}")"
printf '%-32s %10.3f %12s %8s\n' "kelp-restore file --callback" "${best[kelp_callback]}" \
  "$(mibps "${best[kelp_callback]}")" "$(ratio "${best[kelp_callback]}")"
printf '{"benchmark":"driver_vs_cp","bytes":%s,"data_percent":%s,"cp_seconds":%s,"kelp_memory_seconds":%s,"kelp_callback_seconds":%s,"ratio_memory":%s,"ratio_callback":%s}\n' \
  "$bytes" "$percent" "${best[cp]}" "${best[kelp_memory]}" "${best[kelp_callback]}" \
  "$(ratio "${best[kelp_memory]}")" "$(ratio "${best[kelp_callback]}")"
