#!/usr/bin/env bash
# kelp-restore against the programs a user would pick instead, side by side in
# one run:
#   file   a 1 GiB file, half data, against cp --sparse=always (memory and
#          callback delivery);
#   merge  a 4-layer chain of 512 MiB, one with a dense base and one with
#          sparse layers, against qemu-img convert -O raw of the same chain as
#          qcow2, with both programs' peak resident size;
#   stream the $DATA of a 1 GiB backup stream against cp of the stream file;
#   set    10,000 backup streams of 1 KiB to 1 MiB (about 1.4 GiB) restored by
#          one kelp-restore -j 2 against cp -r of their bodies as plain files,
#          each side followed by one sync; -j 2 against -j 1 (the speed-up);
#          and, on the first 1,000 of them, against one kelp-restore process
#          per stream;
# and the peak resident size of merge on a 4-layer 4 GiB chain.
#
# Every input is read once before timing and every contender runs once
# untimed (its output checked against the baseline's), so both sides start
# from a warm page cache. Then ROUNDS rounds time each pair, the side that
# goes first alternating from round to round; a row's ratio is the median of
# the rounds' ratios (baseline seconds / kelp-restore seconds), reported with
# the lowest and highest round ratio.
#
#   bench/driver_vs_tools.sh [BUILD_DIR] [ROUNDS] [ROWS.jsonl] [RSS.jsonl]
#
# Prints a log of every round; appends one row per pair to ROWS.jsonl in the
# form kelp_bench_table reads, and one line per peak resident size measured
# to RSS.jsonl. BUILD_DIR defaults to build/default; its bench/ directory
# holds the inputs and outputs while the script runs and is cleaned up
# afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
rounds=${2:-9}
rows=${3:-/dev/stdout}
rss_rows=${4:-/dev/stdout}
bin=$build/bin
restore=$bin/kelp-restore
work=$build/bench/driver_vs_tools
rm -rf "$work"
mkdir -p "$work"
# qcow2 layers name their backing files relative to their own folder; an
# absolute path keeps them apart from the caller's.
work=$(realpath "$work")
trap 'rm -rf "$work"' EXIT

readonly FILE_MIB=1024 FILE_DATA_PERCENT=50
readonly CHAIN_MIB=512 BIG_CHAIN_MIB=4096 LAYERS=4
readonly STREAM_MIB=1024
# The set: streams, the seed of their sizes and bodies, the streams restored
# one process each (a process per stream takes long enough that a tenth
# shows the rate), and rounds (each round of the three rows takes tens of
# seconds).
readonly SET_STREAMS=10000 SET_SEED=1 SET_PROCESS_STREAMS=1000 SET_ROUNDS=3
readonly MERGE_ROUNDS_FACTOR=3
# Lowest acceptable ratios and the largest acceptable peak resident size.
readonly FILE_TARGET=1.0 MERGE_TARGET=1.0 STREAM_TARGET=0.9
readonly SET_CP_TARGET=0.8 SET_PROCESS_TARGET=1.0 SET_JOBS_TARGET=1.0
readonly RSS_LIMIT_KIB=$((128 * 1024))

now() { date +%s.%N; }

# timed NAME COMMAND...: runs COMMAND with its output file removed first and
# the dirty pages of the run before written back, so that no contender pays
# for another. Sets seconds[NAME] and rss_kib[NAME] (peak resident size).
declare -A seconds rss_kib
timed() {
  local name=$1
  shift
  rm -rf "$work/out.$name"
  sync
  local start end
  start=$(now)
  /usr/bin/time -f %M -o "$work/rss.$name" "$@"
  end=$(now)
  seconds[$name]=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f", b - a }')
  rss_kib[$name]=$(tail -n 1 "$work/rss.$name")
}

# compare_pair ROW BASELINE_NAME TARGET BYTES KELP_CMD -- BASELINE_CMD: one
# untimed run of each side (the outputs compared unless same_output is 0),
# then ROUNDS timed rounds. The commands write to $work/out.kelp and
# $work/out.base. Appends a row.
same_output=1
compare_pair() {
  local row=$1 baseline=$2 target=$3 bytes=$4
  shift 4
  local kelp=() base=()
  while [[ $1 != -- ]]; do
    kelp+=("$1")
    shift
  done
  shift
  base=("$@")
  timed kelp "${kelp[@]}"
  timed base "${base[@]}"
  ((same_output == 0)) || cmp -s "$work/out.kelp" "$work/out.base" || {
    echo "$row: kelp-restore's output differs from $baseline's" >&2
    exit 1
  }
  local ratios=() kelp_total=0 base_total=0 round
  for ((round = 0; round < rounds; ++round)); do
    if ((round % 2 == 0)); then
      timed kelp "${kelp[@]}"
      timed base "${base[@]}"
    else
      timed base "${base[@]}"
      timed kelp "${kelp[@]}"
    fi
    ratios+=("$(awk -v b="${seconds[base]}" -v k="${seconds[kelp]}" 'BEGIN { printf "%.4f", b / k }')")
    kelp_total=$(awk -v t="$kelp_total" -v s="${seconds[kelp]}" 'BEGIN { print t + s }')
    base_total=$(awk -v t="$base_total" -v s="${seconds[base]}" 'BEGIN { print t + s }')
    printf '%-28s round %2d: kelp-restore %8.3f s %8s KiB, %s %8.3f s %8s KiB, ratio %s\n' \
      "$row" "$round" "${seconds[kelp]}" "${rss_kib[kelp]}" "$baseline" "${seconds[base]}" \
      "${rss_kib[base]}" "${ratios[-1]}"
  done
  rm -rf "$work/out.kelp" "$work/out.base"
  printf '%s\n' "${ratios[@]}" | sort -g | awk -v row="$row" -v baseline="$baseline" \
    -v target="$target" -v bytes="$bytes" -v kt="$kelp_total" -v bt="$base_total" -v n="$rounds" '
    { r[NR] = $1 }
    END {
      median = NR % 2 ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2
      printf "{\"path\":\"%s\",\"baseline\":\"%s\",\"bytes_per_second\":%.0f,", row, baseline, bytes * n / kt
      printf "\"baseline_bytes_per_second\":%.0f,\"ratio\":%.3f,\"ratio_low\":%.3f,", bytes * n / bt, median, r[1]
      printf "\"ratio_high\":%.3f,\"target\":%.2f}\n", r[NR], target
    }' >>"$rows"
  # Peak resident sizes of the last round, which are the same every round.
  rss_row "$row" "${rss_kib[kelp]}" "$rss_limit" "$baseline" "${rss_kib[base]}"
}

# rss_row ROW KELP_KIB LIMIT_KIB [BASELINE BASELINE_KIB]: one line of peak
# resident sizes; a LIMIT_KIB of 0 sets no limit.
rss_limit=0
rss_row() {
  local row=$1 kib=$2 limit=$3 baseline=${4:-} base_kib=${5:-0}
  printf '{"path":"%s","peak_rss_kib":%s,"baseline":"%s","baseline_peak_rss_kib":%s,"limit_kib":%s}\n' \
    "$row" "$kib" "$baseline" "$base_kib" "$limit" >>"$rss_rows"
}

# chain_writes KIND LAYER MIB: the qemu-io write commands of one layer, one a
# line. A dense chain has a full base and upper layers with 10% data in 1 MiB
# runs; a sparse chain has 5% data in 64 KiB runs in every layer. Offsets are
# drawn from a fixed seed per layer, so both formats get the same writes.
chain_writes() {
  local kind=$1 layer=$2 mib=$3
  local pattern=$((0x61 + layer))
  if [[ $kind == dense && $layer == 0 ]]; then
    echo "write -P $pattern 0 ${mib}M"
    return
  fi
  local run_kib=64 percent=5
  [[ $kind == dense ]] && run_kib=1024 percent=10
  [[ $kind == big ]] && percent=2
  awk -v runs=$((mib * 1024 / run_kib)) -v run=$((run_kib * 1024)) -v p=$percent \
    -v seed=$((layer + 1)) -v pattern=$pattern '
    BEGIN {
      srand(seed)
      for (i = 0; i < runs; ++i) if (rand() * 100 < p) printf "write -P %d %d %d\n", pattern, i * run, run
    }'
}

# make_chain KIND MIB FORMATS...: layers $work/KIND-N.FORMAT, N = 0 (oldest)
# to LAYERS-1, in raw (holes where nothing was written) and/or qcow2 (each
# layer backed by the one before).
make_chain() {
  local kind=$1 mib=$2
  shift 2
  local format layer
  for format in "$@"; do
    for ((layer = 0; layer < LAYERS; ++layer)); do
      local image=$work/$kind-$layer.$format
      if [[ $format == raw ]]; then
        truncate -s "${mib}M" "$image"
      elif ((layer == 0)); then
        qemu-img create -q -f qcow2 "$image" "${mib}M"
      else
        qemu-img create -q -f qcow2 -b "$work/$kind-$((layer - 1)).qcow2" -F qcow2 "$image" "${mib}M"
      fi
      local commands=()
      while read -r command; do commands+=(-c "$command"); done < <(chain_writes "$kind" "$layer" "$mib")
      ((${#commands[@]} == 0)) || qemu-io -f "$format" "${commands[@]}" "$image" >/dev/null
    done
  done
}

# The raw layers of a chain, newest first, as merge takes them.
newest_first() {
  local kind=$1 layer
  for ((layer = LAYERS - 1; layer >= 0; --layer)); do echo "$work/$kind-$layer.raw"; done
}

# ---- file ----
"$bin/kelp-make-samples" big "$work/input.img" "$FILE_MIB" "$FILE_DATA_PERCENT"
file_bytes=$(stat -c %s "$work/input.img")
cat "$work/input.img" >/dev/null
compare_pair driver_file_memory "cp --sparse=always" "$FILE_TARGET" "$file_bytes" \
  "$restore" --quiet file "$work/input.img" -o "$work/out.kelp" -- \
  cp --sparse=always "$work/input.img" "$work/out.base"
compare_pair driver_file_callback "cp --sparse=always" "$FILE_TARGET" "$file_bytes" \
  "$restore" --quiet file "$work/input.img" -o "$work/out.kelp" --callback -- \
  cp --sparse=always "$work/input.img" "$work/out.base"
rm -f "$work/input.img"

# ---- stream ----
# One $DATA record: stream id 1, no attributes, the body length as a
# little-endian 64-bit number, no name; then the body.
stream_bytes=$((STREAM_MIB * 1024 * 1024))
le_bytes() {
  local value=$1 count=$2 i
  for ((i = 0; i < count; ++i)); do
    # shellcheck disable=SC2059
    printf "\\$(printf %03o $(((value >> (8 * i)) & 255)))"
  done
}
{
  le_bytes 1 4
  le_bytes 0 4
  le_bytes "$stream_bytes" 8
  le_bytes 0 4
  head -c "$stream_bytes" /dev/urandom
} >"$work/stream.bin"
tail -c "$stream_bytes" "$work/stream.bin" >"$work/stream.data"
cat "$work/stream.bin" >/dev/null
# The copy of the stream is compared with the restored $DATA by size only
# (the stream is 20 bytes longer); the restore is checked here, once.
"$restore" --quiet stream "$work/stream.bin" -o "$work/stream.out"
cmp -s "$work/stream.out" "$work/stream.data" || {
  echo "driver_stream: the restored \$DATA differs from the stream's body" >&2
  exit 1
}
rm -f "$work/stream.out" "$work/stream.data"
# The outputs differ by the record header, so the pair's own check is off.
same_output=0
compare_pair driver_stream "cp of the stream" "$STREAM_TARGET" "$stream_bytes" \
  "$restore" --quiet stream "$work/stream.bin" -o "$work/out.kelp" -- \
  cp "$work/stream.bin" "$work/out.base"
same_output=1
rm -f "$work/stream.bin"

# ---- set ----
# The streams and, beside them, their bodies as plain files for cp -r.
mkdir -p "$work/set"
set_bytes=$(perl bench/make_stream_set.pl "$work/set" "$SET_STREAMS" "$SET_SEED")
cat "$work"/set/streams/* "$work"/set/data/* >/dev/null
# The first SET_PROCESS_STREAMS streams, for the row of a process per stream.
mkdir -p "$work/set/few"
few_bytes=0
for stream in $(ls "$work/set/streams" | head -n "$SET_PROCESS_STREAMS"); do
  ln "$work/set/streams/$stream" "$work/set/few/$stream"
  few_bytes=$((few_bytes + $(stat -c %s "$work/set/data/${stream%.bws}")))
done
# Each side writes a folder and ends with one sync; the set restore is
# checked here, once, against the bodies.
set_restore() { "$restore" --quiet stream "$1" -o "$2" -j "$3" && sync; }
set_copy() { cp -r "$work/set/data" "$1" && sync; }
set_processes() {
  mkdir -p "$2"
  for stream in "$1"/*.bws; do
    "$restore" --quiet stream "$stream" -o "$2/$(basename "$stream" .bws)" || return 1
  done
  sync
}
export -f set_restore set_copy set_processes
export restore work
set_restore "$work/set/streams" "$work/set/check" 2
diff -r "$work/set/check" "$work/set/data" >/dev/null || {
  echo "driver_set: the restored set differs from the streams' bodies" >&2
  exit 1
}
rm -rf "$work/set/check"
saved_rounds=$rounds
rounds=$SET_ROUNDS
same_output=0
# Files per second, for the log; the rows' ratios are the same as for bytes.
files_per_second() { awk -v n="$1" -v s="$2" 'BEGIN { printf "%.0f", n / s }'; }
compare_pair driver_set_j2 "cp -r and sync" "$SET_CP_TARGET" "$set_bytes" \
  bash -c 'set_restore "$work/set/streams" "$work/out.kelp" 2' -- \
  bash -c 'set_copy "$work/out.base"'
echo "driver_set_j2: $(files_per_second "$SET_STREAMS" "${seconds[kelp]}") files/s," \
  "cp -r: $(files_per_second "$SET_STREAMS" "${seconds[base]}") files/s (last round)"
compare_pair driver_set_j2_vs_j1 "kelp-restore -j 1" "$SET_JOBS_TARGET" "$set_bytes" \
  bash -c 'set_restore "$work/set/streams" "$work/out.kelp" 2' -- \
  bash -c 'set_restore "$work/set/streams" "$work/out.base" 1'
echo "driver_set -j 1: $(files_per_second "$SET_STREAMS" "${seconds[base]}") files/s (last round)"
compare_pair driver_set_j2_1000 "a process per stream" "$SET_PROCESS_TARGET" "$few_bytes" \
  bash -c 'set_restore "$work/set/few" "$work/out.kelp" 2' -- \
  bash -c 'set_processes "$work/set/few" "$work/out.base"'
echo "driver_set_j2_1000: $(files_per_second "$SET_PROCESS_STREAMS" "${seconds[kelp]}") files/s," \
  "a process per stream: $(files_per_second "$SET_PROCESS_STREAMS" "${seconds[base]}") files/s (last round)"
same_output=1
rounds=$saved_rounds
rm -rf "$work/set"

# ---- merge ----
# qemu-img's own time varies far more from round to round than the other
# programs' (its writes run on a pool of threads), so the merges take three
# times as many rounds for a median that holds from run to run.
rounds=$((rounds * MERGE_ROUNDS_FACTOR))
rss_limit=$RSS_LIMIT_KIB
chain_bytes=$((CHAIN_MIB * 1024 * 1024))
for kind in dense sparse; do
  make_chain "$kind" "$CHAIN_MIB" raw qcow2
  cat "$work/$kind"-* >/dev/null
  # shellcheck disable=SC2046
  compare_pair "driver_merge_$kind" "qemu-img convert -O raw" "$MERGE_TARGET" "$chain_bytes" \
    "$restore" --quiet merge $(newest_first "$kind") -o "$work/out.kelp" -- \
    qemu-img convert -O raw "$work/$kind-$((LAYERS - 1)).qcow2" "$work/out.base"
  rm -f "$work/$kind"-*
done

make_chain big "$BIG_CHAIN_MIB" raw
# shellcheck disable=SC2046
timed kelp "$restore" --quiet merge $(newest_first big) -o "$work/out.kelp"
echo "driver_merge_4GiB: ${seconds[kelp]} s, peak resident size ${rss_kib[kelp]} KiB"
rss_row driver_merge_4GiB "${rss_kib[kelp]}" "$RSS_LIMIT_KIB"
