#!/usr/bin/env bash
# kelp-restore against the programs a user would pick instead, side by side in
# one run:
#   file   a 1 GiB file, 30% data in runs of 64 KiB to 8 MiB, against cp
#          --sparse=always (memory and callback delivery); and a 1 TiB file
#          holding 8 runs of 1 MiB, the same way;
#   merge  a 4-layer chain of 512 MiB, one with a dense base (50% data, the
#          layers above 20%) and one with sparse layers (10% each), all in runs
#          of 64 KiB to 8 MiB, and a 4-layer chain of 1 TiB disks holding 4 MiB
#          per layer, against qemu-img convert -O raw of the same chain as
#          qcow2, with both programs' peak resident size;
#   stream the $DATA of a 1 GiB backup stream against cp of the stream file;
#          and a stream holding the 1 TiB sparse file above as sparse blocks;
#   sync   the file restore as it runs by default, forcing OUT and its folder
#          to disk before it exits, against the same restore with --no-sync:
#          what durability costs (no target; the ratio is the share of the
#          speed that remains);
#   set    10,000 backup streams of 1 KiB to 1 MiB (about 1.4 GiB) restored by
#          one kelp-restore -j 2 against cp -r of their bodies as plain files,
#          each side followed by one sync; -j 2 against -j 1 (the speed-up);
#          and, on the first 1,000 of them, against one kelp-restore process
#          per stream;
# and the peak resident size of merge on a 4-layer 4 GiB chain. Against cp
# and qemu-img, which do not force their output to disk, kelp-restore runs
# with --no-sync, so both sides leave the write-back to the kernel (but for
# the set rows, where both sides end with sync).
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

readonly FILE_MIB=1024 FILE_DATA_PERCENT=30
readonly CHAIN_MIB=512 BIG_CHAIN_MIB=4096 LAYERS=4
readonly STREAM_MIB=1024
# The sparse inputs of 1 TiB: 8 runs of 1 MiB in the file (and the stream);
# 8 runs of 512 KiB per layer of the chain.
readonly TIB_MIB=$((1024 * 1024)) TIB_FILE_RUNS=8 TIB_FILE_RUN_KIB=1024
readonly TIB_LAYER_RUNS=8 TIB_LAYER_RUN_KIB=512
readonly MERGE_ROUNDS_FACTOR=3
# Lowest acceptable ratios and the largest acceptable peak resident size.
readonly FILE_TARGET=1.0 MERGE_TARGET=1.0 STREAM_TARGET=0.9 SYNC_TARGET=0.0
readonly TIB_FILE_TARGET=0.5 TIB_STREAM_TARGET=0.5 TIB_MERGE_TARGET=1.0
# The set: streams, the seed of their sizes and bodies, the streams restored
# one process each (a process per stream takes long enough that a tenth
# shows the rate), and rounds (each round of the three rows takes tens of
# seconds).
readonly SET_STREAMS=10000 SET_SEED=1 SET_PROCESS_STREAMS=1000 SET_ROUNDS=3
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

# same_ranges A B: A and B have one size, the same bytes in every range of
# check_ranges ("OFFSET LENGTH", where the inputs hold data) and A takes no
# more blocks than B, so the rest of A is holes (zeros) where B has none; but
# for a 4 KiB block per range, as the file system may count a block of its
# extent tree in one file and not yet in the other. For outputs of 1 TiB,
# which cmp would read whole.
check_ranges=()
same_ranges() {
  local a=$1 b=$2 range
  [[ $(stat -c %s "$a") == $(stat -c %s "$b") ]] || return 1
  (($(stat -c %b "$a") <= $(stat -c %b "$b") + 8 * ${#check_ranges[@]})) || return 1
  for range in "${check_ranges[@]}"; do
    # shellcheck disable=SC2086
    set -- $range
    cmp -s -i "$1" -n "$2" "$a" "$b" || return 1
  done
}

# compare_pair ROW BASELINE_NAME TARGET BYTES KELP_CMD -- BASELINE_CMD: one
# untimed run of each side (the outputs compared unless same_output is 0; by
# same_ranges when check_ranges is set), then ROUNDS timed rounds. The
# commands write to $work/out.kelp and $work/out.base. Appends a row.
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
  local same=(cmp -s)
  ((${#check_ranges[@]} == 0)) || same=(same_ranges)
  ((same_output == 0)) || "${same[@]}" "$work/out.kelp" "$work/out.base" || {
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

# run_writes SEED MIB PERCENT PATTERN: qemu-io write commands, one a line,
# that fill about PERCENT of MIB with runs of 64 KiB to 8 MiB at 64 KiB
# boundaries, apart by gaps drawn to match, as users' files and disks hold
# data. The same seed gives the same writes.
run_writes() {
  awk -v seed="$1" -v units=$(($2 * 16)) -v p="$3" -v pattern="$4" '
    BEGIN {
      srand(seed)
      unit = 65536
      gap = 64.5 * (100 - p) / p  # mean run (1 to 128 units) times holes per data
      for (at = int(rand() * 2 * gap); at < units; at += int(rand() * 2 * gap)) {
        run = 1 + int(rand() * 128)
        if (at + run > units) run = units - at
        printf "write -P %d %.0f %.0f\n", pattern, at * unit, run * unit
        at += run
      }
    }'
}

# scattered_writes SEED MIB RUNS RUN_KIB PATTERN: RUNS writes of RUN_KIB at
# 64 KiB boundaries anywhere in MIB.
scattered_writes() {
  awk -v seed="$1" -v units=$(($2 * 16)) -v runs="$3" -v run=$(($4 * 1024)) -v pattern="$5" '
    BEGIN {
      srand(seed)
      for (i = 0; i < runs; ++i) {
        at = int(rand() * (units - run / 65536))
        printf "write -P %d %.0f %.0f\n", pattern, at * 65536, run
      }
    }'
}

# chain_writes KIND LAYER MIB: the qemu-io write commands of one layer, one a
# line. A dense chain has a base with 50% data and layers above with 20%; a
# sparse chain 10% in every layer; a tib chain a few runs per layer; a big
# chain 2% in 64 KiB runs. Offsets are drawn from a fixed seed per layer, so
# both formats get the same writes.
chain_writes() {
  local kind=$1 layer=$2 mib=$3
  local pattern=$((0x61 + layer))
  case $kind in
    dense) run_writes $((layer + 1)) "$mib" $((layer == 0 ? 50 : 20)) $pattern ;;
    sparse) run_writes $((layer + 11)) "$mib" 10 $pattern ;;
    tib) scattered_writes $((layer + 21)) "$mib" $TIB_LAYER_RUNS $TIB_LAYER_RUN_KIB $pattern ;;
    big)
      awk -v runs=$((mib * 16)) -v run=65536 -v p=2 -v seed=$((layer + 1)) -v pattern=$pattern '
        BEGIN {
          srand(seed)
          for (i = 0; i < runs; ++i) if (rand() * 100 < p) printf "write -P %d %d %d\n", pattern, i * run, run
        }'
      ;;
  esac
}

# The "OFFSET LENGTH" of qemu-io write commands, for check_ranges.
ranges_of_writes() { awk '{ print $4, $5 }'; }

# write_raw IMAGE: runs the qemu-io write commands on stdin on a raw image.
write_raw() {
  local commands=() command
  while read -r command; do commands+=(-c "$command"); done
  ((${#commands[@]} == 0)) || qemu-io -f raw "${commands[@]}" "$1" >/dev/null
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
truncate -s "${FILE_MIB}M" "$work/input.img"
run_writes 7 "$FILE_MIB" "$FILE_DATA_PERCENT" $((0x5a)) | write_raw "$work/input.img"
file_bytes=$(stat -c %s "$work/input.img")
cat "$work/input.img" >/dev/null
compare_pair driver_file_memory "cp --sparse=always" "$FILE_TARGET" "$file_bytes" \
  "$restore" --quiet --no-sync file "$work/input.img" -o "$work/out.kelp" -- \
  cp --sparse=always "$work/input.img" "$work/out.base"
compare_pair driver_file_callback "cp --sparse=always" "$FILE_TARGET" "$file_bytes" \
  "$restore" --quiet --no-sync file "$work/input.img" -o "$work/out.kelp" --callback -- \
  cp --sparse=always "$work/input.img" "$work/out.base"
compare_pair driver_file_sync "kelp-restore --no-sync" "$SYNC_TARGET" "$file_bytes" \
  "$restore" --quiet file "$work/input.img" -o "$work/out.kelp" -- \
  "$restore" --quiet --no-sync file "$work/input.img" -o "$work/out.base"
rm -f "$work/input.img"

# 1 TiB with 8 MiB of data: kelp-restore's cost should follow the data, as
# cp's does, not the size.
truncate -s "${TIB_MIB}M" "$work/tib.img"
scattered_writes 5 "$TIB_MIB" $TIB_FILE_RUNS $TIB_FILE_RUN_KIB $((0x5b)) >"$work/tib.writes"
write_raw "$work/tib.img" <"$work/tib.writes"
mapfile -t check_ranges < <(ranges_of_writes <"$work/tib.writes")
tib_bytes=$(stat -c %s "$work/tib.img")
for delivery in memory callback; do
  flags=(--quiet --no-sync)
  [[ $delivery == memory ]] || flags+=(--callback)
  compare_pair "driver_file_1TiB_$delivery" "cp --sparse=always" "$TIB_FILE_TARGET" "$tib_bytes" \
    "$restore" "${flags[@]}" file "$work/tib.img" -o "$work/out.kelp" -- \
    cp --sparse=always "$work/tib.img" "$work/out.base"
done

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
  "$restore" --quiet --no-sync stream "$work/stream.bin" -o "$work/out.kelp" -- \
  cp "$work/stream.bin" "$work/out.base"
same_output=1
rm -f "$work/stream.bin"

# The 1 TiB file as BackupRead writes a sparse file: an empty $DATA record
# flagged sparse (attribute 8), one sparse block per run (stream id 9, the
# file offset and the bytes), an empty block at the file's size.
{
  le_bytes 1 4
  le_bytes 8 4
  le_bytes 0 8
  le_bytes 0 4
  while read -r offset length; do
    le_bytes 9 4
    le_bytes 0 4
    le_bytes $((length + 8)) 8
    le_bytes 0 4
    le_bytes "$offset" 8
    dd if="$work/tib.img" bs=64K iflag=skip_bytes,count_bytes skip="$offset" count="$length" \
      status=none
  done < <(printf '%s\n' "${check_ranges[@]}" | sort -n)
  le_bytes 9 4
  le_bytes 0 4
  le_bytes 8 8
  le_bytes 0 4
  le_bytes "$tib_bytes" 8
} >"$work/tib.bws"
cat "$work/tib.bws" >/dev/null
"$restore" --quiet stream "$work/tib.bws" -o "$work/tib.out"
same_ranges "$work/tib.out" "$work/tib.img" || {
  echo "driver_stream_1TiB: the restored file differs from the one in the stream" >&2
  exit 1
}
rm -f "$work/tib.out"
same_output=0
compare_pair driver_stream_1TiB "cp of the stream" "$TIB_STREAM_TARGET" "$tib_bytes" \
  "$restore" --quiet --no-sync stream "$work/tib.bws" -o "$work/out.kelp" -- \
  cp "$work/tib.bws" "$work/out.base"
same_output=1
check_ranges=()
rm -f "$work/tib.bws" "$work/tib.img" "$work/tib.writes"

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
    "$restore" --quiet --no-sync merge $(newest_first "$kind") -o "$work/out.kelp" -- \
    qemu-img convert -O raw "$work/$kind-$((LAYERS - 1)).qcow2" "$work/out.base"
  rm -f "$work/$kind"-*
done

make_chain tib "$TIB_MIB" raw qcow2
for ((layer = 0; layer < LAYERS; ++layer)); do chain_writes tib $layer "$TIB_MIB"; done |
  ranges_of_writes >"$work/tib.ranges"
mapfile -t check_ranges <"$work/tib.ranges"
# shellcheck disable=SC2046
compare_pair driver_merge_1TiB "qemu-img convert -O raw" "$TIB_MERGE_TARGET" "$tib_bytes" \
  "$restore" --quiet --no-sync merge $(newest_first tib) -o "$work/out.kelp" -- \
  qemu-img convert -O raw "$work/tib-$((LAYERS - 1)).qcow2" "$work/out.base"
check_ranges=()
rm -f "$work/tib"-* "$work/tib.ranges"

make_chain big "$BIG_CHAIN_MIB" raw
# shellcheck disable=SC2046
timed kelp "$restore" --quiet merge $(newest_first big) -o "$work/out.kelp"
echo "driver_merge_4GiB: ${seconds[kelp]} s, peak resident size ${rss_kib[kelp]} KiB"
rss_row driver_merge_4GiB "${rss_kib[kelp]}" "$RSS_LIMIT_KIB"
