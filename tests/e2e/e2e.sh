#!/usr/bin/env bash
# End-to-end cases for kelp-restore, one per invocation:
#
#   e2e.sh CASE
#
# Environment (set by ctest): KELP_BIN (kelp-restore and kelp-make-samples),
# KELP_WORK (a scratch directory of this case, emptied first), KELP_BUILD (the
# build tree, for the install and package cases), KELP_MISBEHAVING_PLUGIN, CXX,
# KELP_SANITIZE (the build's sanitizers, which the example host must share).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source=$(cd "$here/../.." && pwd)
samples=$source/samples
restore=$KELP_BIN/kelp-restore
work=$KELP_WORK
rm -rf "$work"
mkdir -p "$work"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Runs kelp-restore and fails the case unless it succeeds.
ok() {
  "$restore" --quiet "$@" || fail "kelp-restore $* exited $?"
}

# expect_error REGEX ARGS...: kelp-restore must exit nonzero and say REGEX on
# stderr in one line; no output file and no temporary file may be left.
expect_error() {
  local regex=$1
  shift
  local status=0
  "$restore" "$@" 2>"$work/stderr" || status=$?
  ((status != 0)) || fail "kelp-restore $* succeeded; expected: $regex"
  grep -Eq -- "$regex" "$work/stderr" || fail "kelp-restore $* said '$(cat "$work/stderr")'; expected: $regex"
  if compgen -G "$work/out/.*kelp-*" >/dev/null; then fail "temporary file left: $(ls -a "$work/out")"; fi
  [[ ! -e $work/out/result ]] || fail "output left behind by a failed restore"
}

same() {
  cmp "$1" "$2" || fail "$2 differs from $1"
}

# restores_as EXPECTED COMMAND INPUT ARGS...: the restore matches EXPECTED
# in memory delivery and in callback delivery.
restores_as() {
  local expected=$1 command=$2 input=$3
  shift 3
  ok "$command" "$input" -o "$work/out/m" "$@"
  same "$expected" "$work/out/m"
  ok "$command" "$input" -o "$work/out/c" "$@" --callback
  same "$expected" "$work/out/c"
}

# Allocated KiB of a file, to show that holes stayed holes.
allocated_kib() { du -k "$1" | cut -f1; }

# Windows backup streams written here with printf and dd, apart from the
# project's generator, and the files they must restore to.

# le VALUE WIDTH: VALUE's WIDTH low bytes, little-endian, as printf escapes.
# Negative values stand for those at 2^64 and above.
le() {
  local i out=""
  for ((i = 0; i < $2; i++)); do out+=$(printf '\\x%02x' $((($1 >> (8 * i)) & 255))); done
  printf '%s' "$out"
}

# head ID ATTRIBUTES SIZE NAME_SIZE: a 20-byte record header.
head_of() { printf %b "$(le "$1" 4)$(le "$2" 4)$(le "$3" 8)$(le "$4" 4)"; }

# sparse_block OFFSET [BYTES_FILE]: a sparse block of the file's bytes at
# OFFSET, or the end marker when no file is given.
sparse_block() {
  local length=0
  [[ -z ${2:-} ]] || length=$(stat -c %s "$2")
  head_of 9 0 $((length + 8)) 0
  printf %b "$(le "$1" 8)"
  [[ -z ${2:-} ]] || cat "$2"
}

# sparse_stream STREAM EXPECTED SIZE OFFSET:LENGTH...: a sparse file of SIZE
# bytes with random bytes in the ranges, as BackupRead writes it (security
# descriptor, empty $DATA flagged sparse, one block per range, end marker),
# and the file itself, built with truncate and dd.
sparse_stream() {
  local stream=$1 expected=$2 size=$3 range
  shift 3
  rm -f "$expected"
  truncate -s "$size" "$expected"
  {
    head_of 3 0 4 0
    printf 'sd!!'
    head_of 1 8 0 0
    for range in "$@"; do
      head -c "${range#*:}" /dev/urandom >"$work/range"
      sparse_block "${range%:*}" "$work/range"
      dd if="$work/range" of="$expected" bs=1M seek="${range%:*}" oflag=seek_bytes conv=notrunc status=none
    done
    sparse_block "$size"
  } >"$stream"
}

# holes_kept FILE DATA_BYTES RANGES: FILE takes no more blocks than its data
# needs, at most two extra blocks per range for unaligned ends.
holes_kept() {
  local allocated
  allocated=$(stat -c '%b * %B' "$1")
  ((allocated <= $2 + $3 * 8192)) || fail "$1 takes $allocated bytes on disk for $2 bytes of data"
}

make_inputs() {
  mkdir -p "$work/in" "$work/expected" "$work/out"
  "$KELP_BIN/kelp-make-samples" sparse "$work/in"
  "$KELP_BIN/kelp-make-samples" expected "$work/expected"
}

chain() {
  echo "$work/in/chain-0-newest.img" "$work/in/chain-1-middle.img" "$work/in/chain-2-base.img"
}

case_samples() {
  # Every sample, every command, memory and callback delivery, by checksum.
  "$source/tools/kelp-demo.sh" "$KELP_BIN" "$work/demo"
}

case_samples-current() {
  # The committed streams and checksums are what the generator makes.
  mkdir -p "$work/streams" "$work/expected"
  "$KELP_BIN/kelp-make-samples" streams "$work/streams"
  "$KELP_BIN/kelp-make-samples" expected "$work/expected"
  for f in "$work"/streams/*; do same "$f" "$samples/$(basename "$f")"; done
  (cd "$work/expected" && sha256sum -- *) | diff - "$samples/SHA256SUMS" ||
    fail "samples/SHA256SUMS is not what kelp-make-samples expects"
}

case_list() {
  "$restore" stream --list "$samples/stream-zone-identifier.bws" >"$work/list"
  grep -Eq '^ +0 +3 BACKUP_SECURITY_DATA' "$work/list" || fail "no security record: $(cat "$work/list")"
  grep -Eq ' 4 BACKUP_ALTERNATE_DATA +0x00000000 +[0-9]+  :Zone\.Identifier:\$DATA$' "$work/list" ||
    fail "alternate stream name not decoded: $(cat "$work/list")"
  grep -Eq '^3 records, [0-9]+ bytes: 60000 of \$DATA' "$work/list" || fail "totals: $(cat "$work/list")"
  "$restore" stream --list "$samples/stream-sparse-file.bws" >"$work/list"
  grep -q '29576 in 5 sparse blocks' "$work/list" || fail "sparse totals: $(cat "$work/list")"
  grep -Eq ' 9 BACKUP_SPARSE_BLOCK +0x00000000 +5008  file offset 262244, 5000 bytes$' "$work/list" ||
    fail "sparse block: $(cat "$work/list")"
  grep -Eq ' 1 BACKUP_DATA +0x00000008 +0 ' "$work/list" || fail "sparse attribute: $(cat "$work/list")"
  # A stream cut inside a body is listed up to the cut, then reported.
  head -c 5000 "$samples/stream-document.bws" >"$work/cut.bws"
  local status=0
  "$restore" stream --list "$work/cut.bws" >"$work/list" 2>"$work/stderr" || status=$?
  ((status != 0)) || fail "a truncated stream listed as whole"
  grep -q 'truncated stream: the stream ends inside the body of a BACKUP_DATA record' "$work/stderr" ||
    fail "$(cat "$work/stderr")"
}

case_buffer-sizes-file() {
  make_inputs
  for size in 1 7 4096 1M; do
    for name in file-dense.img file-leading-hole.img file-holes.img; do
      restores_as "$work/expected/$name" file "$work/in/$name" --buffer-size $size
    done
  done
}

case_buffer-sizes-stream() {
  mkdir -p "$work/expected" "$work/out"
  "$KELP_BIN/kelp-make-samples" expected "$work/expected"
  local name
  for size in 544 4096 1M; do
    for name in stream-zone-identifier.bws stream-extended-attributes.bws stream-document.bws; do
      restores_as "$work/expected/$name" stream "$samples/$name" --buffer-size $size
    done
  done
  # Below 544 bytes a head may be cut twice, which the parser refuses.
  for size in 1 7; do
    expect_error "stream-zone-identifier.bws: OnBufferPlData at input offset [0-9]+ failed with handler error code 4294967295: .*refused the stream; with --buffer-size below 544 a record head can span three buffers" \
      stream "$samples/stream-zone-identifier.bws" -o "$work/out/result" --buffer-size $size
  done
}

case_buffer-sizes-merge() {
  make_inputs
  for sector in 512 4096; do
    for size in 4096 8192 1M; do
      ok merge $(chain) -o "$work/out/m" --sector-size $sector --buffer-size $size
      same "$work/expected/chain-merged.img" "$work/out/m"
    done
  done
  ok merge $(chain) -o "$work/out/m" --buffer-size 512
  same "$work/expected/chain-merged.img" "$work/out/m"
  # A single extent merges to itself.
  ok merge "$work/in/file-holes.img" -o "$work/out/m"
  same "$work/expected/file-holes.img" "$work/out/m"
  for size in 1 7; do
    expect_error "merge needs a --buffer-size that is a multiple of the sector size \(512\)" \
      merge $(chain) -o "$work/out/result" --buffer-size $size
  done
}

case_big-sparse() {
  mkdir -p "$work/out"
  "$KELP_BIN/kelp-make-samples" big "$work/big.img" 320
  local input_kib
  input_kib=$(allocated_kib "$work/big.img")
  ok file "$work/big.img" -o "$work/out/m"
  same "$work/big.img" "$work/out/m"
  ok file "$work/big.img" -o "$work/out/c" --callback
  same "$work/big.img" "$work/out/c"
  # Holes stay holes: the copies take about the input's blocks, not 320 MiB.
  for out in m c; do
    local kib
    kib=$(allocated_kib "$work/out/$out")
    ((kib <= input_kib + 1024)) || fail "$out takes $kib KiB, the input $input_kib KiB"
  done
}

case_errors() {
  make_inputs
  local in=$work/in/file-holes.img
  local out=$work/out/result
  expect_error "$work/in/missing.img: cannot open input: No such file or directory" \
    file "$work/in/missing.img" -o "$out"
  if ((EUID != 0)); then
    cp "$in" "$work/in/locked.img"
    chmod 000 "$work/in/locked.img"
    expect_error "locked.img: cannot open input: Permission denied" file "$work/in/locked.img" -o "$out"
  fi
  # A folder makes a set (case sets); an input that is no file is refused.
  expect_error "/dev/null: input is not a regular file" file /dev/null -o "$out"
  expect_error "/dev/null: input is not a regular file" stream /dev/null -o "$out"
  expect_error "cannot load plug-in $work/no-such-plugin.so" \
    file "$in" -o "$out" --plugin "$work/no-such-plugin.so"
  expect_error "cannot create a temporary file beside the output" file "$in" -o "$work/no-dir/result"
  # Buffers that do not fit in memory: one line, no crash, no temporary file.
  # (Sanitizers reserve more address space than the limit allows.)
  if [[ -z ${KELP_SANITIZE:-} ]]; then
    (
      ulimit -v $((512 * 1024))
      expect_error "out of memory for the buffers of --buffer-size 1073741824$" \
        file "$in" -o "$out" --buffer-size 1G
    )
  fi

  # The plug-in's own failures, from a plug-in that fails on purpose.
  KELP_MISBEHAVE=data-fails expect_error "file-holes.img: OnBufferPlData at input offset 0 failed with handler error code 5$" \
    file "$in" -o "$out" --plugin "$KELP_MISBEHAVING_PLUGIN"
  # In callback delivery each stretch of windows that holds data is an
  # extent: file-holes.img has two, each reported one byte short.
  KELP_MISBEHAVE=short-extent expect_error "file-holes.img: extent size mismatch at end of file: expected 4194304 bytes, the plug-in placed 4194302" \
    file "$in" -o "$out" --plugin "$KELP_MISBEHAVING_PLUGIN" --callback
  KELP_RESTORE_NO_SKIP=1 KELP_MISBEHAVE=short-extent expect_error "file-holes.img: extent size mismatch at end of file: expected 4194304 bytes, the plug-in placed 4194303" \
    file "$in" -o "$out" --plugin "$KELP_MISBEHAVING_PLUGIN" --callback
  # In memory delivery each window of the output is an extent of its own.
  KELP_MISBEHAVE=short-extent expect_error "file-holes.img: extent size mismatch at end of file: expected 524288 bytes at output offset 0, the plug-in placed 524287" \
    file "$in" -o "$out" --plugin "$KELP_MISBEHAVING_PLUGIN"
  # An empty stream is still one extent with its end of file.
  : >"$work/in/empty.bws"
  KELP_MISBEHAVE=short-extent expect_error "empty.bws: the plug-in reported -1 bytes at end of file for a span of 0 stream bytes at input offset 0$" \
    stream "$work/in/empty.bws" -o "$out" --plugin "$KELP_MISBEHAVING_PLUGIN"
  expect_error "the plug-in exports no sector bitmap" merge $(chain) -o "$out" --plugin "$KELP_MISBEHAVING_PLUGIN"
  # The well-behaved double restores, so the cases above fail for their fault.
  ok file "$in" -o "$work/out/double" --plugin "$KELP_MISBEHAVING_PLUGIN"
  same "$in" "$work/out/double"

  # A failed restore leaves an existing OUT as it was.
  echo "keep me" >"$out.keep"
  cp "$out.keep" "$out"
  KELP_MISBEHAVE=data-fails "$restore" file "$in" -o "$out" --plugin "$KELP_MISBEHAVING_PLUGIN" 2>/dev/null &&
    fail "a failing plug-in reported success"
  same "$out.keep" "$out"
  rm -f "$out" "$out.keep"

  # An older extent longer than the newest is read up to the newest's length.
  truncate -s 2M "$work/in/larger.img"
  head -c 1500000 /dev/urandom | dd of="$work/in/larger.img" conv=notrunc status=none
  ok merge "$work/in/chain-0-newest.img" "$work/in/larger.img" -o "$work/out/longer"
  cmp -n 1048576 "$work/in/chain-0-newest.img" "$work/out/longer" >/dev/null &&
    fail "the newest's holes were not filled from the longer extent"
  [[ $(stat -c %s "$work/out/longer") == 1048576 ]] || fail "the merge is not the newest's length"

  # Merge inputs the merge cannot take.
  expect_error "merge places bytes through the sector bitmap into memory; --callback is not available" \
    merge $(chain) -o "$out" --callback
  expect_error "--sector-size must be 512 or 4096" merge $(chain) -o "$out" --sector-size 1024
  expect_error "--buffer-size must be a byte count from 1 to 1G, not '0'" file "$in" -o "$out" --buffer-size 0
  expect_error "file needs an output: -o OUT" file "$in"
}

case_ids-and-long-names() {
  # Transactional data (id 10), ghosted file extents (id 11) and an alternate
  # stream with a 255-character name, whose record name (':' + name +
  # ':$DATA' in UTF-16) takes 524 bytes: the $DATA comes back at every buffer
  # size that the parser takes any cut at.
  mkdir -p "$work/out"
  head -c 5000 /dev/urandom >"$work/data"
  local name size
  name=":$(printf 'a%.0s' {1..255}):\$DATA"
  {
    head_of 10 0 6 0
    printf 'txfs!!'
    head_of 1 0 5000 0
    cat "$work/data"
    head_of 11 0 7 0
    printf 'ghosted'
    head_of 4 0 3 524
    printf '%s' "$name" | sed 's/./&\x00/g' | tr -d '\n'
    printf 'alt'
  } >"$work/stream.bws"
  [[ $(stat -c %s "$work/stream.bws") == $((20 + 6 + 20 + 5000 + 20 + 7 + 20 + 524 + 3)) ]] ||
    fail "the test stream is $(stat -c %s "$work/stream.bws") bytes"
  for size in 544 545 1000 4096 1M; do
    restores_as "$work/data" stream "$work/stream.bws" --buffer-size $size
  done
  "$restore" stream --list "$work/stream.bws" >"$work/list"
  grep -Eq '^ +0 +10 BACKUP_TXFS_DATA ' "$work/list" || fail "id 10: $(cat "$work/list")"
  grep -Eq ' 11 BACKUP_GHOSTED_FILE_EXTENTS ' "$work/list" || fail "id 11: $(cat "$work/list")"
  grep -q " :a\{255\}:\\\$DATA$" "$work/list" || fail "long name: $(cat "$work/list")"
}

case_errors-stream() {
  mkdir -p "$work/out"
  # Streams the parser refuses, a record of stream id 12 or a name of 525
  # bytes after a 64-byte start: the line says what the driver's walk found.
  { cat "$samples/stream-empty-file.bws"; head_of 12 0 0 0; } >"$work/bad-id.bws"
  { cat "$samples/stream-empty-file.bws"; head_of 4 0 0 525; head -c 525 /dev/zero; } >"$work/long-name.bws"
  for delivery in --quiet --callback; do
    expect_error "bad-id.bws: OnBufferPlData at input offset 0 failed with handler error code 4294967295: the plug-in's stream parser refused the stream: invalid stream id 12 \(ids go up to 11\) in the record at offset 84$" \
      stream "$work/bad-id.bws" -o "$work/out/result" $delivery
    expect_error "long-name.bws: OnBufferPlData at input offset 0 failed with handler error code 4294967295: the plug-in's stream parser refused the stream: stream name of 525 bytes \(names go up to 524 bytes\) in the record at offset 84$" \
      stream "$work/long-name.bws" -o "$work/out/result" $delivery
  done
  # The refusal's reason is given for the buffer that holds it, not before.
  expect_error "bad-id.bws: OnBufferPlData at input offset 7 failed .*refused the stream; with --buffer-size below 544" \
    stream "$work/bad-id.bws" -o "$work/out/result" --buffer-size 7
  # Announced $DATA beyond what the stream holds is said before OUT is made:
  # 2^46 bytes, and two heads whose sizes pass 2^64 together.
  { head_of 1 0 $((1 << 46)) 0; printf 'abc'; } >"$work/huge.bws"
  expect_error "huge.bws: the stream announces 70368744177664 bytes of \\\$DATA, more than the input's 23 bytes can hold \(the stream ends inside the body of a BACKUP_DATA record \(3 of 70368744177664 bytes\) at offset 0\)$" \
    stream "$work/huge.bws" -o "$work/out/result"
  { head_of 1 0 4 0; printf 'abcd'; head_of 1 0 -2 0; } >"$work/wrap.bws"
  expect_error "wrap.bws: the stream's \\\$DATA records announce more than 18446744073709551615 bytes together \(the sum passes it at the record at offset 24\), more than the input's 44 bytes can hold" \
    stream "$work/wrap.bws" -o "$work/out/result" --callback
  # A stream cut inside its $DATA body, and one cut inside a record header.
  head -c 50000 "$samples/stream-document.bws" >"$work/cut-body.bws"
  for delivery in --quiet --callback; do
    expect_error "cut-body.bws: the stream announces 82893 bytes of \\\$DATA, more than the input's 50000 bytes can hold \(the stream ends inside the body of a BACKUP_DATA record" \
      stream "$work/cut-body.bws" -o "$work/out/result" $delivery
  done
  { cat "$samples/stream-document.bws"; head -c 11 "$samples/stream-document.bws"; } >"$work/cut-head.bws"
  expect_error "cut-head.bws: truncated stream: expected 82893 bytes of data, restored 82893 \(the stream ends inside a record header \(11 of 20 bytes\)" \
    stream "$work/cut-head.bws" -o "$work/out/result"
}

case_sparse-streams() {
  mkdir -p "$work/out"
  local size name
  # Size 0: no $DATA record, or an empty one and no blocks.
  { head_of 3 0 4 0; printf 'sd!!'; } >"$work/no-data.bws"
  { head_of 3 0 4 0; printf 'sd!!'; head_of 1 8 0 0; } >"$work/empty.bws"
  : >"$work/no-data.expected"
  : >"$work/empty.expected"
  # A size and no allocated range.
  sparse_stream "$work/no-range.bws" "$work/no-range.expected" 1000000
  # One allocated range: an ordinary $DATA record, then an alternate stream
  # with sparse blocks of its own, which are passed over without a word.
  head -c 70000 /dev/urandom >"$work/one-range.expected"
  head -c 3000 /dev/urandom >"$work/alt"
  {
    head_of 1 0 70000 0
    cat "$work/one-range.expected"
    head_of 4 0 0 4
    printf ':\0s\0'
    sparse_block 100 "$work/alt"
    sparse_block 9000
  } >"$work/one-range.bws"
  # Several ranges: unaligned, touching, one at the start, one at the end.
  local ranges=(0:5000 5000:3 1048577:70000 8388608:1048576 $(((16 << 20) - 4096)):4096)
  local range_bytes=$((5000 + 3 + 70000 + 1048576 + 4096))
  sparse_stream "$work/ranges.bws" "$work/ranges.expected" $((16 << 20)) "${ranges[@]}"
  for size in 544 4096 1M; do
    for name in no-data empty no-range one-range ranges; do
      restores_as "$work/$name.expected" stream "$work/$name.bws" --buffer-size $size
    done
    holes_kept "$work/out/m" $range_bytes ${#ranges[@]}
    holes_kept "$work/out/c" $range_bytes ${#ranges[@]}
    "$restore" --quiet stream "$work/one-range.bws" -o "$work/out/m" --buffer-size $size 2>"$work/stderr"
    [[ ! -s $work/stderr ]] || fail "an alternate stream's blocks were reported: $(cat "$work/stderr")"
  done
  ok stream "$work/no-range.bws" -o "$work/out/m"
  holes_kept "$work/out/m" 0 0
  # A sparse item has no parser: buffers of any size take it.
  sparse_stream "$work/small.bws" "$work/small.expected" 9000 3:100 4096:50 8999:1
  for size in 1 7 100; do
    restores_as "$work/small.expected" stream "$work/small.bws" --buffer-size $size
  done
  # 4 KiB at 16 GiB, checked without reading the holes: the size, the last
  # 4 KiB, and no other block allocated.
  local far=$((16 << 30))
  sparse_stream "$work/far.bws" "$work/far.expected" $((far + 4096)) $far:4096
  for delivery in --quiet --callback; do
    ok stream "$work/far.bws" -o "$work/out/far" $delivery
    [[ $(stat -c %s "$work/out/far") == $((far + 4096)) ]] || fail "far: size $(stat -c %s "$work/out/far")"
    cmp <(tail -c 4096 "$work/far.expected") <(tail -c 4096 "$work/out/far") || fail "far: last 4 KiB differ"
    holes_kept "$work/out/far" 4096 0
  done
  # --list shows each block's place in the file.
  "$restore" stream --list "$work/one-range.bws" >"$work/list"
  grep -Eq ' 9 BACKUP_SPARSE_BLOCK +0x00000000 +3008  file offset 100, 3000 bytes \(alternate stream\)$' "$work/list" ||
    fail "alternate stream's sparse block: $(cat "$work/list")"
  "$restore" stream --list "$work/ranges.bws" >"$work/list"
  grep -Eq ' 9 BACKUP_SPARSE_BLOCK +0x00000000 +70008  file offset 1048577, 70000 bytes$' "$work/list" ||
    fail "sparse block: $(cat "$work/list")"
  grep -Eq ' 9 BACKUP_SPARSE_BLOCK +0x00000000 +8  file offset 16777216, end marker$' "$work/list" ||
    fail "end marker: $(cat "$work/list")"
}

# sparse_file FILE SIZE OFFSET:LENGTH...: FILE of SIZE bytes, random bytes in
# the ranges and holes elsewhere.
sparse_file() {
  local file=$1 size=$2 range
  shift 2
  rm -f "$file"
  truncate -s "$size" "$file"
  for range in "$@"; do
    head -c "${range#*:}" /dev/urandom |
      dd of="$file" bs=1M seek="${range%:*}" oflag=seek_bytes conv=notrunc status=none
  done
}

# skips_as_before OUT COMMAND ARGS...: the restore with windows without data
# skipped is the restore without skipping, byte for byte and block for
# block, in memory and callback delivery (merge has one delivery); OUT.skip
# is kept.
skips_as_before() {
  local out=$1 command=$2
  shift 2
  local deliveries=(--quiet --callback)
  [[ $command != merge ]] || deliveries=(--quiet)
  for delivery in "${deliveries[@]}"; do
    KELP_RESTORE_NO_SKIP=1 "$restore" --quiet "$command" "$@" -o "$out.all" $delivery ||
      fail "kelp-restore $command $* $delivery without skipping exited $?"
    ok "$command" "$@" -o "$out.skip" $delivery
    same "$out.all" "$out.skip"
    [[ $(stat -c %b "$out.all") == $(stat -c %b "$out.skip") ]] ||
      fail "$command $* $delivery: $(stat -c %b "$out.skip") blocks skipping, $(stat -c %b "$out.all") without"
  done
}

# counts_as_before COMMAND ARGS...: the summary counts skipped windows as hole
# bytes, as it counted them when the plug-in walked them.
counts_as_before() {
  local counts='[.data_bytes, .hole_bytes, .holes]'
  "$restore" --json "$@" -o "$work/out/json" >"$work/skip.json"
  KELP_RESTORE_NO_SKIP=1 "$restore" --json "$@" -o "$work/out/json" >"$work/all.json"
  [[ $(jq -c "$counts" "$work/skip.json") == "$(jq -c "$counts" "$work/all.json")" ]] ||
    fail "$*: the summaries differ: $(cat "$work/skip.json") and $(cat "$work/all.json")"
}

case_skip-holes() {
  mkdir -p "$work/out"
  local K=1024 M=$((1 << 20)) shape name size ranges
  # Windows of memory delivery are 512 KiB, of merge 256 KiB. Each shape:
  # NAME SIZE OFFSET:LENGTH...
  local shapes=(
    "at-zero $((8 * M)) 0:4096"
    "only-at-end $((8 * M + 100)) $((8 * M)):100"
    "only-holes $((8 * M))"
    "split-by-window $((8 * M)) $((512 * K - 4096)):8192 $((3 * M - 100)):$((M + 200))"
    "short-runs $((8 * M)) 4096:100 $((5 * M)):512 $((5 * M + 4096)):4096"
    "far-apart $((64 * M)) 0:$((M + 3)) $((40 * M)):$((64 * K)) $((64 * M - 1)):1"
  )
  for shape in "${shapes[@]}"; do
    read -r name size ranges <<<"$shape"
    # shellcheck disable=SC2086
    sparse_file "$work/$name.img" "$size" $ranges
    skips_as_before "$work/out/$name" file "$work/$name.img"
    same "$work/$name.img" "$work/out/$name.skip"
    # shellcheck disable=SC2086
    sparse_stream "$work/$name.bws" "$work/$name.expected" "$size" $ranges
    skips_as_before "$work/out/$name-stream" stream "$work/$name.bws"
    same "$work/$name.expected" "$work/out/$name-stream.skip"
  done
  counts_as_before file "$work/far-apart.img"
  counts_as_before file "$work/far-apart.img" --callback
  counts_as_before stream "$work/far-apart.bws"

  # Chains, newest first. Holes align to 4 KiB sectors. A: data in the
  # first window only in the base, a window with no data anywhere, the
  # newest with a hole over the middle's data, a run cut by a window
  # boundary, the base shorter than the disk. B: nothing but holes. C: data
  # only in the last window of the oldest.
  sparse_file "$work/a-top.img" $((16 * M)) $((256 * K - 4096)):8192 $((12 * M)):$((64 * K))
  sparse_file "$work/a-mid.img" $((16 * M)) $((2 * M)):$((M)) $((12 * M)):$((128 * K))
  sparse_file "$work/a-base.img" $((10 * M)) 4096:4096 $((10 * M - 4096)):4096
  skips_as_before "$work/out/a" merge "$work/a-top.img" "$work/a-mid.img" "$work/a-base.img"
  holes_kept "$work/out/a.skip" $((8192 + M + 128 * K + 8192)) 5
  counts_as_before merge "$work/a-top.img" "$work/a-mid.img" "$work/a-base.img"
  sparse_file "$work/b-top.img" $((8 * M))
  sparse_file "$work/b-base.img" $((8 * M))
  skips_as_before "$work/out/b" merge "$work/b-top.img" "$work/b-base.img"
  holes_kept "$work/out/b.skip" 0 0
  sparse_file "$work/c-top.img" $((8 * M))
  sparse_file "$work/c-base.img" $((8 * M)) $((8 * M - 4096)):4096
  skips_as_before "$work/out/c" merge "$work/c-top.img" "$work/c-base.img"
  same "$work/c-base.img" "$work/out/c.skip"
}

case_errors-sparse() {
  mkdir -p "$work/out"
  head -c 100 /dev/urandom >"$work/bytes"
  # Security (24 bytes) and an empty $DATA record (20), then blocks of 100
  # bytes (128 with head and offset): the second block is at 172.
  local name offsets offset delivery
  while read -r name offsets; do
    {
      head_of 3 0 4 0
      printf 'sd!!'
      head_of 1 8 0 0
      for offset in $offsets; do
        if [[ $offset == end:* ]]; then sparse_block "${offset#end:}"; else sparse_block "$offset" "$work/bytes"; fi
      done
    } >"$work/$name.bws"
  done <<'STREAMS'
out-of-order 1000 500 end:5000
overlapping 1000 1099 end:5000
past-end 0 end:100 200
wraps -50
no-end 0 4096
STREAMS
  local regex
  while read -r name regex; do
    for delivery in --quiet --callback; do
      expect_error "$name.bws: $regex" stream "$work/$name.bws" -o "$work/out/result" $delivery
    done
  done <<'ERRORS'
out-of-order sparse block at offset 172: file offset 500 lies before the end of the previous block \(1100\): blocks out of order or overlapping$
overlapping sparse block at offset 172: file offset 1099 lies before the end of the previous block \(1100\)
past-end sparse block at offset 200: it lies past the end marker \(file size 100\)$
wraps sparse block at offset 44: file offset 18446744073709551566 \+ length 100 wraps past 2\^64$
no-end sparse block at offset 172: the last sparse block of \$DATA, and no end marker
ERRORS
  # A sparse stream cut inside a block is not restored in part.
  sparse_stream "$work/whole.bws" "$work/whole.expected" 1000000 0:5000 600000:5000
  head -c 5100 "$work/whole.bws" >"$work/cut.bws"
  expect_error "cut.bws: truncated stream: the stream ends inside the body of a BACKUP_SPARSE_BLOCK record \(8 of 5008 bytes\) at offset 5072; the sparse file it holds cannot be restored whole" \
    stream "$work/cut.bws" -o "$work/out/result"
  # An existing OUT stays as it was.
  echo "keep me" >"$work/out/result"
  "$restore" stream "$work/no-end.bws" -o "$work/out/result" 2>/dev/null && fail "a broken sparse stream restored"
  [[ $(cat "$work/out/result") == "keep me" ]] || fail "OUT changed by a failed restore"
}

# ---- merge against qemu-img's reading of a backing chain ----

# Exit status that ctest reports as a skipped case.
readonly SKIP=77

# qemu-io on IMAGE with each remaining argument as one command.
qio() {
  local image=$1
  shift
  local args=()
  for command in "$@"; do args+=(-c "$command"); done
  qemu-io -f qcow2 "${args[@]}" "$image" >/dev/null || fail "qemu-io $image $*"
}

# new_layer NAME SIZE CLUSTER [BACKING BACKING_FORMAT]: a qcow2 layer.
new_layer() {
  local name=$1 size=$2 cluster=$3 backing=${4:-} format=${5:-qcow2}
  local options=(-o "cluster_size=$cluster")
  [[ -z $backing ]] || options+=(-b "$backing" -F "$format")
  qemu-img create -q -f qcow2 "${options[@]}" "$work/q/$name.qcow2" "$size" ||
    fail "qemu-img create $name"
}

# export_layer NAME: the layer's own clusters as a sparse raw file NAME.raw,
# the layer opened without its backing file: every cluster the layer has
# (data, or zeros it wrote) is data, every other byte a hole. File-system
# holes are whole blocks, so the cases write whole 4 KiB blocks except where
# a write ends at the layer's end or nothing older lies beneath.
export_layer() {
  local name=$1
  local alone="json:{\"driver\":\"qcow2\",\"backing\":null,\"file\":{\"driver\":\"file\",\"filename\":\"$work/q/$name.qcow2\"}}"
  local size
  size=$(qemu-img info --output=json "$alone" | sed -n 's/.*"virtual-size": \([0-9]*\).*/\1/p')
  [[ -n $size ]] || fail "no virtual size for $name"
  qemu-img convert -O raw "$alone" "$work/q/$name.full" || fail "qemu-img convert $name"
  rm -f "$work/q/$name.raw"
  truncate -s "$size" "$work/q/$name.raw"
  local start length
  qemu-img map --output=json "$alone" |
    sed -n 's/.*"start": \([0-9]*\), "length": \([0-9]*\),.*"present": true.*/\1 \2/p' |
    while read -r start length; do
      dd if="$work/q/$name.full" of="$work/q/$name.raw" bs=64K conv=notrunc status=none \
        iflag=skip_bytes,count_bytes oflag=seek_bytes skip="$start" seek="$start" count="$length"
    done
  rm -f "$work/q/$name.full"
}

# merges_as_qemu CASE TOP INPUT...: kelp-restore merge of the exported
# layers, newest first, equals qemu-img's raw conversion of the top image,
# at both sector sizes and with buffers of one sector and of 1 MiB, and with
# the sector size the merge picks itself.
merges_as_qemu() {
  local case=$1 top=$2
  shift 2
  qemu-img convert -O raw "$work/q/$top.qcow2" "$work/q/$case.expected" || fail "qemu-img convert $top"
  local sector size
  for sector in 512 4096 picked; do
    for size in $sector 1M; do
      local chosen=(--sector-size "$sector")
      [[ $sector == picked ]] && chosen=() && [[ $size == picked ]] && size=4096
      "$restore" --quiet merge "$@" -o "$work/out/$case" "${chosen[@]}" --buffer-size $size ||
        fail "$case: merge with $sector-byte sectors, buffers of $size, exited $?"
      cmp "$work/q/$case.expected" "$work/out/$case" ||
        fail "$case: merge with $sector-byte sectors, buffers of $size, differs from qemu-img"
    done
  done
}

case_merge-qemu() {
  if ! command -v qemu-img >/dev/null || ! command -v qemu-io >/dev/null; then
    echo "SKIPPED: qemu-img and qemu-io are not installed (./dev test installs qemu-utils)" >&2
    exit $SKIP
  fi
  mkdir -p "$work/q" "$work/out"
  local q=$work/q

  # 2M <- 1M <- 2M: the middle layer's disk was smaller, so past 1 MiB only
  # the top supplies bytes; a zero write in the middle hides the base.
  new_layer a-base 2M 64K
  qio "$q/a-base.qcow2" "write -P 0x11 0 2M"
  new_layer a-mid 1M 64K "$q/a-base.qcow2"
  qio "$q/a-mid.qcow2" "write -P 0x22 64K 64K" "write -z 256K 64K" "write -P 0x23 960K 64K"
  new_layer a-top 2M 64K "$q/a-mid.qcow2"
  qio "$q/a-top.qcow2" "write -P 0x33 1536K 64K" "write -P 0x34 0 4K"
  for layer in a-top a-mid a-base; do export_layer $layer; done
  merges_as_qemu shrink-grow a-top "$q/a-top.raw" "$q/a-mid.raw" "$q/a-base.raw"

  # 1M <- 2M: an older layer longer than the newest is read up to 1 MiB.
  new_layer b-base 2M 64K
  qio "$q/b-base.qcow2" "write -P 0x41 512K 1536K"
  new_layer b-top 1M 64K "$q/b-base.qcow2"
  qio "$q/b-top.qcow2" "write -P 0x42 0 64K"
  for layer in b-top b-base; do export_layer $layer; done
  merges_as_qemu older-longer b-top "$q/b-top.raw" "$q/b-base.raw"

  # Lengths that are not multiples of the sector: a raw base of 1000100
  # bytes (qemu reads it as 1000448, the tail as zeros), layers of 1M + 1536
  # and 1M + 512 bytes with 512- and 1024-byte clusters, writes that end at a
  # layer's end.
  head -c 1000100 /dev/urandom >"$q/c-base.raw"
  new_layer c-mid $((1048576 + 1536)) 512 "$q/c-base.raw" raw
  qio "$q/c-mid.qcow2" "write -P 0x52 4K 8K" "write -P 0x53 1M 1536" "write -z 64K 4K"
  new_layer c-top $((1048576 + 512)) 1024 "$q/c-mid.qcow2"
  qio "$q/c-top.qcow2" "write -P 0x54 900K 4K" "write -P 0x55 8K 4K"
  for layer in c-top c-mid; do export_layer $layer; done
  merges_as_qemu odd-lengths c-top "$q/c-top.raw" "$q/c-mid.raw" "$q/c-base.raw"

  # Four layers of 2048-byte clusters that each grow or shrink the disk,
  # with zero writes that hide what lies beneath.
  new_layer d0 3M 2K
  qio "$q/d0.qcow2" "write -P 0x61 0 3M"
  new_layer d1 1536K 2K "$q/d0.qcow2"
  qio "$q/d1.qcow2" "write -z 0 8K" "write -P 0x62 1M 128K"
  new_layer d2 $((2560 * 1024 + 512)) 2K "$q/d1.qcow2"
  qio "$q/d2.qcow2" "write -P 0x63 1532K 8K" "write -P 0x64 2M 512K"
  new_layer d3 2M 2K "$q/d2.qcow2"
  qio "$q/d3.qcow2" "write -P 0x65 1020K 8K" "write -z 1M 4K"
  for layer in d3 d2 d1 d0; do export_layer $layer; done
  merges_as_qemu four-layers d3 "$q/d3.raw" "$q/d2.raw" "$q/d1.raw" "$q/d0.raw"

  # A disk of many merge windows (256 KiB each): runs, a zero write and a
  # shorter middle layer cross window boundaries at the 32 and 64 MiB marks,
  # and the top's lone runs lie between holes on both sides of them.
  new_layer e0 72M 64K
  qio "$q/e0.qcow2" "write -P 0x71 31M 2M" "write -P 0x72 63M 4M"
  new_layer e1 66M 64K "$q/e0.qcow2"
  qio "$q/e1.qcow2" "write -z 32704K 128K" "write -P 0x73 65472K 64K"
  new_layer e2 72M 64K "$q/e1.qcow2"
  qio "$q/e2.qcow2" "write -P 0x74 32M 64K" "write -P 0x75 70M 64K"
  for layer in e2 e1 e0; do export_layer $layer; done
  merges_as_qemu windows e2 "$q/e2.raw" "$q/e1.raw" "$q/e0.raw"
}

# A merge finds each input's ranges window by window: its memory must not
# grow with the number of ranges. The base holds 100,000 data runs of 4 KiB,
# one every 8 KiB (200,000 ranges, which listed whole took some 33 MiB; the
# merge now needs about 4.5 MiB), the newest layer nothing but a hole, so the
# merge equals the base.
case_merge-many-ranges() {
  mkdir -p "$work/out"
  local runs=100000 bound_kib=$((24 * 1024))
  python3 -c '
import os, sys
path, runs = sys.argv[1], int(sys.argv[2])
block = b"\x5a" * 4096
fd = os.open(path, os.O_CREAT | os.O_WRONLY | os.O_TRUNC, 0o600)
os.ftruncate(fd, runs * 8192)
for i in range(runs):
    os.pwrite(fd, block, i * 8192)
os.close(fd)
' "$work/base.img" $runs
  truncate -s $((runs * 8192)) "$work/top.img"
  /usr/bin/time -f %M -o "$work/peak-kib" "$restore" --quiet --no-sync merge "$work/top.img" \
    "$work/base.img" -o "$work/out/m" || fail "merge of $runs runs exited $?"
  same "$work/base.img" "$work/out/m"
  # Holes stay holes: the output takes about the base's blocks.
  local base_kib
  base_kib=$(allocated_kib "$work/base.img")
  (($(allocated_kib "$work/out/m") <= base_kib + base_kib / 50)) ||
    fail "the merge takes $(allocated_kib "$work/out/m") KiB, the base $base_kib KiB"
  local peak
  peak=$(tail -n 1 "$work/peak-kib")
  echo "merge of $runs data runs: peak resident size $peak KiB" >&2
  # The sanitizers' shadow memory makes the resident size meaningless.
  if [[ -z ${KELP_SANITIZE:-} ]]; then
    ((peak <= bound_kib)) || fail "merge of $runs data runs peaked at $peak KiB, over $bound_kib KiB"
  fi
  rm -f "$work/base.img" "$work/top.img" "$work/out/m"
}

# ---- faults of the output's file system and of the inputs ----

# expect_full ARGS...: kelp-restore ARGS -o OUT exits 1 with one line that
# ends in "No space left on device", leaves no temporary file and leaves an
# existing OUT as it was.
expect_full() {
  local out=$work/out/result status=0
  echo "keep me" >"$out"
  "$restore" --quiet "$@" -o "$out" 2>"$work/stderr" || status=$?
  ((status == 1)) || fail "kelp-restore $* exited $status on a full disk: $(cat "$work/stderr")"
  [[ $(wc -l <"$work/stderr") == 1 ]] && grep -q 'No space left on device$' "$work/stderr" ||
    fail "kelp-restore $* on a full disk said '$(cat "$work/stderr")'"
  if compgen -G "$work/out/.*kelp-*" >/dev/null; then fail "temporary file left: $(ls -a "$work/out")"; fi
  [[ $(cat "$out") == "keep me" ]] || fail "kelp-restore $* changed OUT on a full disk"
  rm -f "$out"
}

# write_runs FILE SIZE OFFSET:LENGTH...: sparse_file with every count in KiB.
write_runs() {
  local file=$1 size=$2 run bytes=()
  shift 2
  for run in "$@"; do bytes+=("$((${run%:*} * 1024)):$((${run#*:} * 1024))"); done
  sparse_file "$file" "$((size * 1024))" "${bytes[@]}"
}

# own_mounts CASE: runs CASE again in a mount namespace of its own, so its
# tmpfs goes away with the case even when the case is killed. A superuser
# gets a plain mount namespace; anyone else a user namespace too, in which
# they are root and may mount a tmpfs. Where both are refused the case goes
# on in this namespace (a superuser can still mount directly) and
# KELP_E2E_NO_NAMESPACE says why, for mount_tmpfs's message.
own_mounts() {
  [[ -z ${KELP_E2E_OWN_MOUNTS:-} ]] || return 0
  local why
  if why=$(unshare --mount --propagation private true 2>&1); then
    KELP_E2E_OWN_MOUNTS=1 exec unshare --mount --propagation private "$0" "$1"
  fi
  if why+=" / "$(unshare --user --map-root-user --mount --propagation private true 2>&1); then
    KELP_E2E_OWN_MOUNTS=1 exec unshare --user --map-root-user --mount --propagation private "$0" "$1"
  fi
  export KELP_E2E_NO_NAMESPACE="unshare refused a mount namespace and a user namespace: $why"
}

# mount_tmpfs DIR SIZE: a tmpfs of SIZE at DIR, unmounted when the case ends;
# skips the case, saying why, where it cannot be mounted.
mount_tmpfs() {
  mkdir -p "$1"
  if ! mount -t tmpfs -o "size=$2" kelp-e2e "$1" 2>"$work/mount-error"; then
    echo "SKIPPED: cannot mount a $2 tmpfs: $(head -n 1 "$work/mount-error")${KELP_E2E_NO_NAMESPACE:+ ($KELP_E2E_NO_NAMESPACE)}" >&2
    exit $SKIP
  fi
  trap "umount '$1'" EXIT
}

case_disk-full() {
  own_mounts disk-full
  mkdir -p "$work/in" "$work/out"
  mount_tmpfs "$work/out" 1m
  local in=$work/in

  # Files: too much data at once; a disk that fills in the middle (the second
  # of two runs does not fit), with 1 MiB buffers (two per window) and with
  # 4 KiB ones (many buffers per window).
  write_runs "$in/dense.img" 3072 0:3072
  write_runs "$in/two-runs.img" 4096 0:600 2048:600
  for name in dense two-runs; do
    for size in 1M 4096; do
      expect_full file "$in/$name.img" --buffer-size $size
      expect_full file "$in/$name.img" --buffer-size $size --callback
    done
  done
  # Many small holes that the plug-in zero-fills in the windows still
  # restore where the data fits, and stay holes (only data runs are written).
  local runs=() i
  for ((i = 0; i < 32; ++i)); do runs+=("$((i * 64)):4"); done
  write_runs "$in/small-holes.img" 2048 "${runs[@]}"
  for size in 1M 4096; do
    restores_as "$in/small-holes.img" file "$in/small-holes.img" --buffer-size $size
    (($(allocated_kib "$work/out/m") <= 256)) || fail "small holes restored as data"
    rm -f "$work/out/m" "$work/out/c"
  done

  # A stream whose 2 MiB of \$DATA does not fit.
  {
    printf '\x01\0\0\0\0\0\0\0\0\0\x20\0\0\0\0\0\0\0\0\0'
    head -c 2M /dev/urandom
  } >"$in/big.bws"
  expect_full stream "$in/big.bws"
  expect_full stream "$in/big.bws" --callback
  # A sparse file whose ranges do not fit: many small ones, then a large one.
  sparse_stream "$in/sparse.bws" "$in/sparse.expected" $((64 << 20)) \
    4096:100 65536:5000 1048576:60000 $((8 << 20)):$((2 << 20))
  for size in 4096 1M; do
    expect_full stream "$in/sparse.bws" --buffer-size $size
    expect_full stream "$in/sparse.bws" --buffer-size $size --callback
  done

  # Merges: the newest does not fit; the newest fits and the older extent
  # fills its holes until the disk is full.
  write_runs "$in/newest-big.img" 2048 0:1536
  write_runs "$in/newest-small.img" 2048 0:64
  write_runs "$in/older.img" 2048 0:2048
  for size in 1M 4096; do
    expect_full merge "$in/newest-big.img" "$in/older.img" --buffer-size $size
    expect_full merge "$in/newest-small.img" "$in/older.img" --buffer-size $size
  done
  # A merge that fits: the newest's holes, zero-filled by its pass, stay
  # holes where no older extent has data.
  write_runs "$in/older-small.img" 2048 512:256 1536:4
  for size in 1M 4096; do
    ok merge "$in/small-holes.img" "$in/older-small.img" -o "$work/out/m" --buffer-size $size
    (($(allocated_kib "$work/out/m") <= 512)) || fail "merged holes take $(allocated_kib "$work/out/m") KiB"
    rm -f "$work/out/m"
  done
}

case_shrinking-input() {
  mkdir -p "$work/in" "$work/out"
  write_runs "$work/in/source.img" 8192 0:8192
  # The plug-in truncates the input at its first data buffer: pages of it
  # mapped into the pipeline buffer (4 MiB buffers of callback delivery) and
  # reads (memory delivery's windows, 1 MiB and 4 KiB buffers).
  local args
  for args in "--callback --buffer-size 4M" "" "--callback" "--buffer-size 4096"; do
    cp "$work/in/source.img" "$work/in/shrinking.img"
    # shellcheck disable=SC2086
    KELP_MISBEHAVE=shrink-input KELP_SHRINK_INPUT=$work/in/shrinking.img expect_error \
      "shrinking.img: input became shorter while it was read$" \
      file "$work/in/shrinking.img" -o "$work/out/result" --plugin "$KELP_MISBEHAVING_PLUGIN" $args
    [[ $(wc -l <"$work/stderr") == 1 ]] || fail "more than one line: $(cat "$work/stderr")"
  done
}

# Installs the build into $1 (the layout of every install and of the Debian
# package: private lib/ and include/ folders).
install_into() {
  cmake --install "$KELP_BUILD" --prefix "$1" >/dev/null
}

# Compiler flags that the example host needs beside this build's libraries:
# a sanitized build's libraries expect the sanitizer runtime in the program.
example_flags() {
  [[ -n ${KELP_SANITIZE:-} ]] && echo "-fsanitize=$KELP_SANITIZE"
  return 0
}

# build_example_cmake PREFIX BUILD: configures and builds the example host
# against the installed tree at PREFIX alone, through find_package.
build_example_cmake() {
  cmake -S "$source/examples/minimal-host" -B "$2" -G Ninja -DCMAKE_CXX_COMPILER="${CXX:-c++}" \
    -DCMAKE_PREFIX_PATH="$1" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
    -DCMAKE_CXX_FLAGS="$(example_flags)" >"$work/example-configure.log" ||
    fail "example configure: $(cat "$work/example-configure.log")"
  cmake --build "$2" >"$work/example-build.log" || fail "example build: $(cat "$work/example-build.log")"
}

# run_example PROGRAM: restores a sample with it and checks the bytes.
run_example() {
  mkdir -p "$work/out"
  "$1" "$samples/stream-document.bws" "$work/out/example" >"$work/example.out" ||
    fail "$1 exited $?"
  grep -q '^minimal-host: placed 82893 bytes from ' "$work/example.out" || fail "$(cat "$work/example.out")"
  grep -q "^$(sha256sum <"$work/out/example" | cut -d' ' -f1)  stream-document.bws\$" \
    "$samples/SHA256SUMS" || fail "the example host placed other bytes than expected"
}

case_install() {
  local prefix=$work/prefix private=$work/prefix/lib/kelp-directio
  install_into "$prefix"
  [[ -x $prefix/bin/kelp-restore ]] || fail "no bin/kelp-restore"
  for lib in libKelpDirectIO.so libNyUtils.so libZrLib.so libDUVService.so; do
    [[ -f $private/$lib ]] || fail "no lib/kelp-directio/$lib"
  done
  [[ ! -e $prefix/lib/libNyUtils.so ]] || fail "host libraries outside the private folder"
  readelf -d "$private/libKelpDirectIO.so" | grep -q 'RUNPATH.*\[\$ORIGIN\]' || fail "plug-in RUNPATH"
  readelf -d "$prefix/bin/kelp-restore" | grep -q 'RUNPATH.*\[\$ORIGIN/../lib/kelp-directio\]' ||
    fail "driver RUNPATH"
  [[ -f $prefix/share/man/man1/kelp-restore.1.gz ]] || fail "no man page"
  # The completion loads in bash and completes the commands and set options.
  local completion=$prefix/share/bash-completion/completions/kelp-restore
  [[ -f $completion ]] || fail "no bash completion"
  bash -c '_init_completion() { cur=${COMP_WORDS[COMP_CWORD]}; prev=${COMP_WORDS[COMP_CWORD-1]};
      words=("${COMP_WORDS[@]}"); cword=$COMP_CWORD; }
    _filedir() { :; }
    source "$1"
    COMP_WORDS=(kelp-restore st); COMP_CWORD=1; _kelp_restore; echo "${COMPREPLY[*]}"
    COMP_WORDS=(kelp-restore stream a b --jo); COMP_CWORD=4; _kelp_restore; echo "${COMPREPLY[*]}"' \
    _ "$completion" >"$work/completion" || fail "the completion does not load"
  [[ $(cat "$work/completion") == $'stream\n--jobs' ]] || fail "completion: $(cat "$work/completion")"
  # The installed driver finds the installed plug-in by default.
  mkdir -p "$work/out"
  "$prefix/bin/kelp-restore" --quiet file "$samples/stream-document.bws" -o "$work/out/copy"
  same "$samples/stream-document.bws" "$work/out/copy"
  # A host team compiles against include/kelp-directio alone, with the same
  # folder-qualified includes as the source tree.
  local headers=$prefix/include/kelp-directio
  for header in handler/DUVBufferHandlerDirectIOImpl.h handler/DirectIOContext.h \
    handler/PipelineBuffer.h host/CXFileHeader.h host/CNyError.h host/CLogWriterInterface.h \
    host/FXErrorUtil.h hostfilter/WinStreamRestoreFSDM.h streamparse/WindowsKelpDataRestore.h \
    bitmap/KelpBitMapInfo.h common/KelpExport.h; do
    [[ -f $headers/$header ]] || fail "no include/kelp-directio/$header"
  done
  [[ -z $(find "$prefix/include" -maxdepth 1 -type f) ]] || fail "headers loose in include/"
  {
    for header in "$headers"/*/*.h; do echo "#include \"${header#"$headers/"}\""; done
    echo 'int main() { DirectIOContext context{}; return context.useCallback; }'
  } >"$work/host.cpp"
  "${CXX:-c++}" -std=c++17 -fsyntax-only -I"$headers" "$work/host.cpp" ||
    fail "include/kelp-directio does not compile"
}

case_example-cmake() {
  # The example host, built from the installed tree through find_package,
  # restores a sample; the README's host snippet is its marked part.
  local prefix=$work/prefix
  install_into "$prefix"
  build_example_cmake "$prefix" "$work/example"
  run_example "$work/example/minimal-host"
  sed -n '/\[host-snippet-begin\]/,/\[host-snippet-end\]/p' "$source/examples/minimal-host/minimal-host.cpp" |
    sed '1d;$d' | sed 's/^  //' >"$work/snippet"
  awk '/^## Using it from a host/ { section = 1 } section && /^```cpp/ { code = 1; next }
       code && /^```/ { exit } code { print }' "$source/README.md" >"$work/readme-snippet"
  diff "$work/snippet" "$work/readme-snippet" >&2 ||
    fail "the README's host snippet differs from examples/minimal-host/minimal-host.cpp"
}

case_example-pkgconfig() {
  local prefix=$work/prefix
  install_into "$prefix"
  export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
  local version
  version=$("$prefix/bin/kelp-restore" --version | sed -n 's/^kelp-restore //p')
  [[ $(pkg-config --modversion kelp-directio) == "$version" ]] || fail "pkg-config version"
  local plugin
  plugin=$(pkg-config --variable=plugin kelp-directio)
  [[ -f $plugin ]] || fail "pkg-config's plugin variable names no file: $plugin"
  # shellcheck disable=SC2046
  "${CXX:-c++}" -std=c++17 $(example_flags) -DKELP_PLUGIN_PATH="\"$plugin\"" \
    "$source/examples/minimal-host/minimal-host.cpp" -o "$work/minimal-host" \
    $(pkg-config --cflags --libs kelp-directio) || fail "the example does not build with pkg-config"
  run_example "$work/minimal-host"
}

case_package() {
  # The Debian package, made and unpacked without touching the system.
  cpack --config "$KELP_BUILD/CPackConfig.cmake" -B "$work/deb" >"$work/cpack.log" ||
    fail "cpack: $(cat "$work/cpack.log")"
  local deb
  deb=$(ls "$work"/deb/*.deb)
  dpkg-deb -c "$deb" >"$work/contents"
  for path in ./usr/bin/kelp-restore ./usr/lib/kelp-directio/libKelpDirectIO.so \
    ./usr/lib/kelp-directio/libNyUtils.so ./usr/lib/kelp-directio/libZrLib.so \
    ./usr/lib/kelp-directio/libDUVService.so ./usr/include/kelp-directio/handler/DirectIOContext.h \
    ./usr/lib/cmake/KelpDirectIO/KelpDirectIOConfig.cmake ./usr/lib/pkgconfig/kelp-directio.pc \
    ./usr/share/man/man1/kelp-restore.1.gz ./usr/share/doc/kelp-directio/copyright \
    ./usr/share/bash-completion/completions/kelp-restore; do
    grep -q " $path\$" "$work/contents" || fail "the package lacks $path"
  done
  local depends
  depends=$(dpkg-deb -f "$deb" Depends)
  for dependency in libc6 libstdc++6 libboost-dev; do
    [[ $depends == *"$dependency"* ]] || fail "Depends lacks $dependency: $depends"
  done
  local root=$work/root
  dpkg-deb -x "$deb" "$root"
  "$root/usr/bin/kelp-restore" --version >"$work/version" || fail "--version: $(cat "$work/version")"
  grep -q "^plug-in: $root/usr/bin/../lib/kelp-directio/libKelpDirectIO.so\$" "$work/version" ||
    fail "$(cat "$work/version")"
  mkdir -p "$work/out"
  "$root/usr/bin/kelp-restore" --quiet stream "$samples/stream-zone-identifier.bws" -o "$work/out/zone"
  grep -q "^$(sha256sum <"$work/out/zone" | cut -d' ' -f1)  stream-zone-identifier.bws\$" \
    "$samples/SHA256SUMS" || fail "the packaged kelp-restore restored other bytes"
  build_example_cmake "$root/usr" "$work/example"
  run_example "$work/example/minimal-host"
}

case_version() {
  "$restore" --version >"$work/version" || fail "--version exited $?"
  grep -Eq '^kelp-restore [0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$' "$work/version" || fail "$(cat "$work/version")"
  grep -Eq '^plug-in build record: [0-9]{2}\.[0-9]{2}\.[0-9]{3}\.[0-9]{5} [0-9]{2}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}$' \
    "$work/version" || fail "$(cat "$work/version")"
  # A plug-in without the section loads, and --version says the record is missing.
  objcopy --remove-section ZrVersion "$KELP_BIN/../lib/libKelpDirectIO.so" "$work/libKelpDirectIO.so"
  cp "$KELP_BIN"/../lib/lib{NyUtils,ZrLib,DUVService}.so "$work/"
  local status=0
  "$restore" --version --plugin "$work/libKelpDirectIO.so" >"$work/version" || status=$?
  ((status == 1)) || fail "--version of a plug-in without a build record exited $status"
  grep -q '^plug-in build record: none (.*has no ZrVersion section' "$work/version" ||
    fail "$(cat "$work/version")"
  status=0
  "$restore" --version stream >/dev/null 2>&1 || status=$?
  ((status == 2)) || fail "--version with a command exited $status"
}

case_json() {
  # Every line is JSON, numbers are numbers, and the fields a script reads
  # round-trip through jq.
  "$restore" --json stream --list "$samples/stream-zone-identifier.bws" >"$work/list.json"
  jq -e -s 'length == 4 and all(.[]; type == "object")' "$work/list.json" >/dev/null ||
    fail "$(cat "$work/list.json")"
  [[ $(jq -r 'select(.kind == "record") | "\(.offset) \(.stream_id) \(.type) \(.size) \(.name)"' \
    "$work/list.json" | sed -n 3p) =~ ^[0-9]+\ 4\ BACKUP_ALTERNATE_DATA\ [0-9]+\ :Zone\.Identifier:\$DATA$ ]] ||
    fail "third record: $(sed -n 3p "$work/list.json")"
  jq -e 'select(.kind == "totals") | .records == 3 and .data_bytes == 60000 and (.stream_bytes | type) == "number"' \
    "$work/list.json" >/dev/null || fail "totals: $(tail -n1 "$work/list.json")"
  "$restore" --json stream --list "$samples/stream-sparse-file.bws" |
    jq -e 'select(.kind == "totals") | .sparse_blocks == 5 and .sparse_bytes == 29576' >/dev/null ||
    fail "sparse totals"
  # Each sparse block's place in the file, the end marker's at the file size.
  "$restore" --json stream --list "$samples/stream-sparse-file.bws" |
    jq -e -s '[.[] | select(.stream_id == 9)] | (.[-1].end_marker and .[-1].file_offset == 4194427
      and (.[0:-1] | all(.length > 0 and (.end_marker | not) and (.alternate_stream | not))))' \
      >/dev/null || fail "sparse block records"

  mkdir -p "$work/out"
  # A name that is not UTF-8 still gives valid JSON.
  cp "$samples/stream-document.bws" "$work/$(printf 'doc\xff"x')"
  "$restore" --json --quiet stream "$work/$(printf 'doc\xff"x')" -o "$work/out/doc" >"$work/result.json"
  jq -e '.kind == "result" and .command == "stream" and .bytes_placed == 82893 and .records == 2
         and (.inputs[0] | endswith("doc\ufffd\"x")) and (.seconds | type) == "number"' \
    "$work/result.json" >/dev/null || fail "$(cat "$work/result.json")"
  "$restore" --json --quiet file "$samples/stream-document.bws" -o "$work/out/copy" |
    jq -e '.command == "file" and .bytes_placed == 82977 and .data_bytes == 82977 and .holes == 0' \
      >/dev/null || fail "file result"
  local status=0
  "$restore" --json file "$work/missing" -o "$work/out/x" >"$work/error.json" 2>/dev/null || status=$?
  ((status == 1)) || fail "a failed restore exited $status"
  jq -e '.kind == "error" and .exit_status == 1 and (.message | contains("cannot open input"))' \
    "$work/error.json" >/dev/null || fail "$(cat "$work/error.json")"
}

# restored_like_singles DIR COMMAND INPUT...: every input of a set, restored
# alone, matches its output in DIR byte for byte.
restored_like_singles() {
  local dir=$1 command=$2 input name
  shift 2
  for input in "$@"; do
    name=$(basename "$input")
    [[ $command == stream ]] && name=${name%.bws}
    ok "$command" "$input" -o "$work/single"
    same "$work/single" "$dir/$name"
  done
}

# no_temporaries DIR: no temporary output is left anywhere under DIR.
no_temporaries() {
  [[ -z $(find "$1" -name '.*kelp-*') ]] || fail "temporary files left: $(find "$1" -name '.*kelp-*')"
}

case_sets() {
  local streams=("$samples"/*.bws) status
  # A tree: streams at the top, more in a sub-folder, an empty folder.
  mkdir -p "$work/tree/sub/deeper" "$work/tree/empty"
  cp "${streams[@]}" "$work/tree/"
  cp "$samples/stream-document.bws" "$work/tree/sub/deeper/copy.bws"
  cp "$samples/stream-sparse-file.bws" "$work/tree/sub/plain-name"

  # Several workers on one plug-in, memory and callback delivery, against
  # the single restores; a folder's tree is kept under DIR.
  for delivery in --quiet --callback; do
    rm -rf "$work/set"
    ok stream "$work/tree" -o "$work/set" -j 4 $delivery
    restored_like_singles "$work/set" stream "${streams[@]}"
    restored_like_singles "$work/set/sub/deeper" stream "$work/tree/sub/deeper/copy.bws"
    restored_like_singles "$work/set/sub" stream "$work/tree/sub/plain-name"
    [[ -d $work/set/empty ]] || fail "the empty folder was not kept"
    no_temporaries "$work/set"
  done
  # file: every input copied as itself, several inputs to an existing DIR.
  ok file "${streams[@]}" -o "$work/set" -j 3
  restored_like_singles "$work/set" file "${streams[@]}"

  # A failing item among good ones: the others are restored, the failed
  # one's output is untouched, the line and the JSON record name it, the
  # summary counts it, and the set exits 1.
  mkdir -p "$work/mixed"
  cp "$samples/stream-document.bws" "$samples/stream-zone-identifier.bws" "$work/mixed/"
  head -c 50000 "$samples/stream-document.bws" >"$work/mixed/cut.bws"
  mkdir -p "$work/set-mixed"
  echo "older" >"$work/set-mixed/cut"
  status=0
  "$restore" --json stream "$work/mixed" -o "$work/set-mixed" -j 2 >"$work/mixed.json" \
    2>"$work/mixed.err" || status=$?
  ((status == 1)) || fail "a set with a failed item exited $status"
  [[ $(cat "$work/set-mixed/cut") == older ]] || fail "the failed item's output was replaced"
  restored_like_singles "$work/set-mixed" stream "$work/mixed/stream-document.bws" \
    "$work/mixed/stream-zone-identifier.bws"
  no_temporaries "$work/set-mixed"
  grep -q "^kelp-restore: $work/mixed/cut.bws: the stream announces 82893 bytes" "$work/mixed.err" ||
    fail "$(cat "$work/mixed.err")"
  grep -q "^kelp-restore: stream set -> $work/set-mixed: 2 of 3 items restored, 142893 bytes placed; 1 failed (50000 input bytes)" \
    "$work/mixed.err" || fail "$(cat "$work/mixed.err")"
  jq -e -s '([.[] | select(.kind == "error")] | length == 1 and .[0].input == "'"$work/mixed/cut.bws"'"
      and .[0].output == "'"$work/set-mixed/cut"'")
    and ([.[] | select(.kind == "result")] | length == 2)
    and (.[-1] | .kind == "set" and .items == 3 and .items_restored == 2 and .items_failed == 1
      and .bytes_placed == 142893 and .failed_input_bytes == 50000 and .exit_status == 1)' \
    "$work/mixed.json" >/dev/null || fail "$(cat "$work/mixed.json")"

  # An item its commit batch cannot rename into place (its output is a
  # folder that holds a file) fails alone: its batch-mate is in place, its
  # temporary file is gone, and only the placed item has a result record.
  mkdir -p "$work/set-blocked/stream-document.bws/kept"
  status=0
  "$restore" --json file "$work/mixed/stream-document.bws" "$work/mixed/stream-zone-identifier.bws" \
    -o "$work/set-blocked" -j 1 >"$work/blocked.json" 2>"$work/blocked.err" || status=$?
  ((status == 1)) || fail "a set with an item it cannot rename exited $status"
  grep -q "^kelp-restore: $work/set-blocked/stream-document.bws: cannot rename the output into place" \
    "$work/blocked.err" || fail "$(cat "$work/blocked.err")"
  same "$work/mixed/stream-zone-identifier.bws" "$work/set-blocked/stream-zone-identifier.bws"
  no_temporaries "$work/set-blocked"
  jq -e -s '[.[] | select(.kind == "result") | .output] == ["'"$work/set-blocked/stream-zone-identifier.bws"'"]
    and .[-1].items_failed == 1' "$work/blocked.json" >/dev/null || fail "$(cat "$work/blocked.json")"

  # Sets refused before anything is written, and their lines.
  mkdir -p "$work/other"
  cp "$samples/stream-document.bws" "$work/other/"
  cp "$samples/stream-document.bws" "$work/other/stream-document"
  mkdir -p "$work/clash"
  cp "$samples/stream-document.bws" "$work/clash/deeper"
  local -a refused=(
    "both restore to $work/refused/stream-document\$|stream $samples/stream-document.bws $work/other/stream-document.bws"
    "both restore to $work/refused/stream-document\$|stream $work/other"
    "clash/deeper restores to $work/refused/deeper, a folder the set creates|file $work/tree/sub $work/clash/deeper"
  )
  local entry
  for entry in "${refused[@]}"; do
    status=0
    # shellcheck disable=SC2086
    "$restore" --quiet ${entry#*|} -o "$work/refused" 2>"$work/stderr" || status=$?
    ((status == 1)) || fail "${entry#*|} exited $status"
    grep -Eq -- "${entry%%|*}" "$work/stderr" || fail "${entry#*|} said $(cat "$work/stderr")"
    [[ ! -e $work/refused ]] || fail "${entry#*|} wrote $(ls -R "$work/refused")"
  done

  # An empty folder is an empty set.
  mkdir -p "$work/nothing"
  "$restore" stream "$work/nothing" -o "$work/set-empty" 2>"$work/stderr" || fail "empty set: $(cat "$work/stderr")"
  grep -q ": 0 of 0 items restored" "$work/stderr" || fail "$(cat "$work/stderr")"
  [[ -d $work/set-empty && -z $(ls -A "$work/set-empty") ]] || fail "empty set output"

  # The single form is untouched: one result record, no set record.
  "$restore" --json --quiet stream "$samples/stream-document.bws" -o "$work/single.json.out" |
    jq -e -s 'length == 1 and .[0].kind == "result"' >/dev/null || fail "single form changed"
  # -o naming an existing folder restores into it.
  ok stream "$samples/stream-document.bws" -o "$work/set-empty"
  same "$work/single.json.out" "$work/set-empty/stream-document"

  # Standard input: a whole stream, then a cut one that leaves OUT as it was.
  mkdir -p "$work/out"
  "$restore" --quiet stream - -o "$work/out/stdin" <"$samples/stream-sparse-file.bws" ||
    fail "stream - exited $?"
  ok stream "$samples/stream-sparse-file.bws" -o "$work/single"
  same "$work/single" "$work/out/stdin"
  echo "older" >"$work/out/result"
  status=0
  head -c 50000 "$samples/stream-document.bws" |
    "$restore" stream - -o "$work/out/result" 2>"$work/stderr" || status=$?
  ((status == 1)) || fail "a cut stream on stdin exited $status"
  grep -q "^kelp-restore: standard input: the stream announces 82893 bytes" "$work/stderr" ||
    fail "$(cat "$work/stderr")"
  [[ $(cat "$work/out/result") == older ]] || fail "a cut stream on stdin replaced OUT"
  no_temporaries "$work/out"
}

case_manual() {
  # The man page's synopsis and options are those of --help.
  local page=$source/docs/kelp-restore.1
  MANWIDTH=200 nroff -man -Tascii -rLL=200n "$page" 2>"$work/nroff.log" | col -bx >"$work/page"
  [[ ! -s $work/nroff.log ]] || fail "nroff: $(cat "$work/nroff.log")"
  "$restore" --help >"$work/help"
  # Synopsis: the command lines of --help, without their descriptions.
  sed -n 's/^  \(kelp-restore .*\)/\1/p' "$work/help" | sed 's/  .*//' >"$work/help-synopsis"
  awk '/^SYNOPSIS/ { on = 1; next } /^[A-Z]/ { on = 0 } on && NF' "$work/page" |
    sed 's/^ *//' >"$work/page-synopsis"
  diff "$work/help-synopsis" "$work/page-synopsis" >&2 || fail "SYNOPSIS differs from --help"
  # Options: every long option that --help names has an entry, and no other
  # (--list is the stream command's form, under COMMANDS; --output is -o's
  # long name).
  grep -o -- '--[a-z-]*' "$work/help" | grep -vx -- '--list' | sort -u >"$work/help-options"
  awk '/^OPTIONS/ { on = 1; next } /^[A-Z]/ { on = 0 } on' "$work/page" |
    grep -- '^       -' | grep -o -- '--[a-z-]*' | grep -vx -- '--output' | sort -u >"$work/page-options"
  diff "$work/help-options" "$work/page-options" >&2 || fail "OPTIONS differ from --help"
  grep -q '^exit status: 0 success, 1 the restore (or listing) failed, 2 usage error$' "$work/help" ||
    fail "--help lost its exit status line"
  for status in 0 1 2; do
    awk '/^EXIT STATUS/ { on = 1; next } /^[A-Z]/ { on = 0 } on' "$work/page" |
      grep -q "^       $status  " || fail "EXIT STATUS lacks $status"
  done
}

case_read-only() {
  # An output folder on a read-only file system: one line, exit 1, OUT as it
  # was, for every command.
  own_mounts read-only
  make_inputs
  mount_tmpfs "$work/ro" 1m
  echo "keep me" >"$work/ro/result"
  # A read-only bind mount over it: a user namespace may not remount the
  # tmpfs itself read-only, but may do this.
  mount --bind -o ro "$work/ro" "$work/ro" || fail "cannot bind the tmpfs read-only"
  trap "umount '$work/ro'; umount '$work/ro'" EXIT
  local args
  for args in "file $work/in/file-holes.img" "stream $samples/stream-document.bws" "merge $(chain)"; do
    local status=0
    # shellcheck disable=SC2086
    "$restore" --quiet $args -o "$work/ro/result" 2>"$work/stderr" || status=$?
    ((status == 1)) || fail "kelp-restore $args on a read-only folder exited $status"
    [[ $(wc -l <"$work/stderr") == 1 ]] && grep -q 'cannot create a temporary file beside the output: Read-only file system$' "$work/stderr" ||
      fail "kelp-restore $args on a read-only folder said '$(cat "$work/stderr")'"
    [[ $(cat "$work/ro/result") == "keep me" ]] || fail "kelp-restore $args changed OUT"
  done
}

case_input-kinds() {
  # A FIFO, a socket, a device and a directory are refused at once by every
  # command (a FIFO with no writer must not hang the open), one line, exit 1.
  mkdir -p "$work/in" "$work/out"
  mkfifo "$work/in/fifo"
  truncate -s 64K "$work/in/small.img"
  local kinds=(fifo:FIFO /dev/null:"character device") path kind command
  # A socket where python3 can bind one.
  if python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$work/in/socket" 2>/dev/null; then
    kinds+=(socket:socket)
  fi
  for path in "${kinds[@]}"; do
    kind=${path#*:}
    path=${path%%:*}
    [[ $path == /* ]] || path=$work/in/$path
    for command in "file $path -o $work/out/result" "stream $path -o $work/out/result" \
      "stream --list $path" "merge $path -o $work/out/result" \
      "merge $work/in/small.img $path -o $work/out/result"; do
      local status=0
      # shellcheck disable=SC2086
      timeout 10 "$restore" --quiet $command 2>"$work/stderr" || status=$?
      ((status != 124)) || fail "kelp-restore $command hung"
      ((status == 1)) || fail "kelp-restore $command exited $status"
      [[ $(wc -l <"$work/stderr") == 1 ]] && grep -qF "$path: input is not a regular file (a $kind)" "$work/stderr" ||
        fail "kelp-restore $command said '$(cat "$work/stderr")'"
    done
  done
  expect_error "$work/in: input is a directory, not a file" stream --list "$work/in"
  expect_error "$work/in: input is a directory, not a file" merge "$work/in" -o "$work/out/result"
  [[ ! -e $work/out/result ]] || fail "a refused input left an output"
}

# traced_flushes: the flushes and renames strace wrote to $work/trace, one
# per line without their results, every descriptor as 3 and the random part
# of a temporary name as X, into $work/seen-calls.
traced_flushes() {
  grep -E '^[0-9]+ +(fsync|fdatasync|syncfs|rename)' "$work/trace" |
    sed -E 's/^[0-9]+ +//; s/ += 0$//; s/kelp-[A-Za-z0-9]{6}/kelp-X/g; s/\(([0-9]+)</(3</' \
      >"$work/seen-calls"
}

# set_flush_order DIR IN: restores the set $work/set-in (two copies of IN)
# into DIR/set under strace and checks the order of its flushes and renames.
set_flush_order() {
  local out=$1 in=$2 dir name
  dir=$(cd "$out" && pwd -P)
  rm -rf "$out/set"
  strace -f -y -qq -o "$work/trace" -e trace=fsync,fdatasync,syncfs,rename,renameat,renameat2 \
    "$restore" --quiet file "$work/set-in" -o "$out/set" -j 1 || fail "the set under strace failed"
  same "$in" "$out/set/a"
  same "$in" "$out/set/b"
  traced_flushes
  case $(stat -f -c %T "$out") in
    ext2/ext3 | xfs | btrfs | f2fs) echo "syncfs(3<$dir/set/.a.kelp-X>)" ;;
    *) for name in a b; do echo "fsync(3<$dir/set/.$name.kelp-X>)"; done ;;
  esac >"$work/expected-calls"
  for name in a b; do
    echo "rename(\"$out/set/.$name.kelp-X\", \"$out/set/$name\")"
  done >>"$work/expected-calls"
  printf '%s\n' "fsync(3<$dir>)" "fsync(3<$dir/set>)" >>"$work/expected-calls"
  diff "$work/expected-calls" "$work/seen-calls" >&2 ||
    fail "the set's flushes and renames in $out are not in this order: $(cat "$work/seen-calls")"
}

case_durability() {
  # The temporary file is flushed before the rename and the folder after it;
  # --no-sync makes neither call.
  command -v strace >/dev/null || {
    echo "SKIPPED: strace is not installed" >&2
    exit $SKIP
  }
  make_inputs
  local in=$work/in/file-holes.img out=$work/out/result
  # LeakSanitizer cannot run under ptrace.
  export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0
  strace -f -y -qq -o "$work/trace" -e trace=fsync,fdatasync,syncfs,rename,renameat,renameat2 \
    "$restore" --quiet file "$in" -o "$out" || fail "kelp-restore file under strace failed"
  same "$in" "$out"
  traced_flushes
  local dir
  dir=$(cd "$work/out" && pwd -P)
  printf '%s\n' "fsync(3<$dir/.result.kelp-X>)" "rename(\"$work/out/.result.kelp-X\", \"$out\")" \
    "fsync(3<$dir>)" >"$work/expected-calls"
  diff "$work/expected-calls" "$work/seen-calls" >&2 || fail "flush, rename and folder flush are not in this order: $(cat "$work/seen-calls")"
  # A set: every item's data flushed before the first rename (one syncfs for
  # the batch on a local disk file system, an fsync per item elsewhere, here
  # tmpfs), then the renames, then each folder that got an entry (the
  # renames, the new folder in its parent) once, at the end.
  mkdir -p "$work/set-in"
  cp "$in" "$work/set-in/a"
  cp "$in" "$work/set-in/b"
  set_flush_order "$work/out" "$in"
  local shm
  if [ "$(stat -f -c %T /dev/shm 2>/dev/null)" = tmpfs ] && shm=$(mktemp -d /dev/shm/kelp-e2e.XXXXXX); then
    trap "rm -rf $(printf %q "$shm")" EXIT
    set_flush_order "$shm" "$in"
  else
    echo "no tmpfs at /dev/shm: the set's fsync path is not checked here" >&2
  fi
  strace -f -qq -o "$work/trace" -e trace=fsync,fdatasync,sync_file_range,syncfs \
    "$restore" --quiet --no-sync file "$work/set-in" -o "$work/out/set2" -j 2 ||
    fail "a set with --no-sync failed"
  ! grep -Eq '^[0-9]+ +(fsync|fdatasync|sync_file_range|syncfs)\(' "$work/trace" ||
    fail "a set with --no-sync still syncs: $(cat "$work/trace")"
  strace -f -qq -o "$work/trace" -e trace=fsync,fdatasync,sync_file_range,syncfs \
    "$restore" --quiet --no-sync file "$in" -o "$out" || fail "kelp-restore --no-sync failed"
  ! grep -Eq '^[0-9]+ +(fsync|fdatasync|sync_file_range|syncfs)\(' "$work/trace" ||
    fail "--no-sync still syncs: $(cat "$work/trace")"
  same "$in" "$out"
}

# ---- kills at random moments ----

# kill_inputs: inputs for which a restore takes a good part of a second, and
# the outputs they restore to: a 256 MiB sparse file with 96 MiB of data, a
# 64 MiB stream of one $DATA record, and a chain of two 256 MiB extents; in a
# sanitized build, which restores several times slower, an eighth of that
# (thread) or half (address), so the case still takes about a minute.
kill_inputs() {
  mkdir -p "$work/in" "$work/out"
  local in=$work/in kib=$((256 * 1024))
  case ${KELP_SANITIZE:-} in
    *thread*) kib=$((kib / 8)) ;;
    ?*) kib=$((kib / 2)) ;;
  esac
  local run=$((kib / 8))
  write_runs "$in/file.img" $kib 0:$run $((kib * 3 / 8)):$run $((kib * 6 / 8)):$run
  {
    head_of 1 0 $((kib / 4 * 1024)) 0
    head -c $((kib / 4 * 1024)) /dev/urandom
  } >"$in/stream.bws"
  tail -c $((kib / 4 * 1024)) "$in/stream.bws" >"$in/stream.expected"
  write_runs "$in/newest.img" $kib 0:$((kib / 16)) $((kib / 2)):$((kib / 16))
  write_runs "$in/older.img" $kib 0:$kib
  "$restore" --quiet merge "$in/newest.img" "$in/older.img" -o "$in/merge.expected" ||
    fail "the merge to kill does not restore"
}

# kill_args COMMAND: the arguments of a restore to kill, and its expected OUT.
kill_args() {
  case $1 in
    file) echo "file $work/in/file.img" "$work/in/file.img" ;;
    stream) echo "stream $work/in/stream.bws" "$work/in/stream.expected" ;;
    merge) echo "merge $work/in/newest.img $work/in/older.img" "$work/in/merge.expected" ;;
  esac
}

# kill_runs SIGNAL RUNS: for each command, RUNS restores over an OUT that
# holds "before", each sent SIGNAL after a random delay of up to 1.2 times
# the command's own duration; OUT must be "before" or exactly the restore.
# For a signal that can be caught, the exit status must be 128 + N and
# nothing may be left beside OUT. Prints how the runs ended.
kill_runs() {
  local signal=$1 runs=$2 number
  # Under ThreadSanitizer a run costs a second or more, most of it starting
  # and ending the process: a third of the runs.
  [[ ${KELP_SANITIZE:-} != *thread* ]] || runs=$(((runs + 2) / 3))
  number=$(kill -l "$signal")
  kill_inputs
  local out=$work/out/result command
  echo before >"$work/before"
  for command in file stream merge; do
    local run args expected
    run=$(kill_args $command)
    args=${run% *}
    expected=${run##* }
    local start end span
    start=$(date +%s%N)
    # shellcheck disable=SC2086
    "$restore" --quiet $args -o "$out" || fail "kelp-restore $args failed"
    end=$(date +%s%N)
    span=$(((end - start) / 1000 * 12 / 10))  # microseconds
    local run before=0 complete=0 finished=0 leftover=0
    for ((run = 0; run < runs; ++run)); do
      cp "$work/before" "$out"
      local status=0 pid
      # shellcheck disable=SC2086
      "$restore" --quiet $args -o "$out" 2>"$work/stderr" &
      pid=$!
      sleep "$(awk -v us=$((RANDOM * 32768 + RANDOM)) -v span=$span 'BEGIN { printf "%.6f", (us % span) / 1e6 }')"
      kill -s "$signal" $pid 2>/dev/null || true
      # (No job message from the shell for a killed restore.)
      wait $pid 2>/dev/null || status=$?
      if cmp -s "$work/before" "$out"; then
        ((++before))
      else
        cmp -s "$expected" "$out" || fail "$command, $signal after up to $span us: OUT is neither as it was nor complete (exit $status)"
        ((++complete))
      fi
      if ((status == 0)); then
        ((++finished))
      elif [[ $signal != KILL ]]; then
        ((status == 128 + number)) || fail "$command, $signal: exit status $status: $(cat "$work/stderr")"
        if [[ -s $work/stderr ]]; then
          [[ $(wc -l <"$work/stderr") == 1 ]] &&
            grep -Eq "^kelp-restore: interrupted by SIG$signal; $out (left as it was|was already complete and in place)$" "$work/stderr" ||
            fail "$command, $signal said '$(cat "$work/stderr")'"
        fi
      else
        ((status == 128 + number)) || fail "$command, SIGKILL: exit status $status"
      fi
      if compgen -G "$work/out/.result.kelp-*" >/dev/null; then
        [[ $signal == KILL ]] || fail "$command, $signal left $(ls -a "$work/out")"
        ((++leftover))
        rm -f "$work/out/.result.kelp-"*
      fi
    done
    echo "$command, SIG$signal x $runs within ${span} us: OUT as before $before, complete $complete (finished first $finished), temporary file left $leftover" >&2
  done
}

case_kill-9() { kill_runs KILL 30; }

# kill_set RUNS: a set of streams restored by two workers, sent SIGTERM
# after a random delay of up to 1.2 times its own duration: exit 128 + 15
# and one line, or exit 0; no temporary file left, and every output in the
# folder complete.
kill_set() {
  local runs=$1 run
  [[ ${KELP_SANITIZE:-} != *thread* ]] || runs=$(((runs + 2) / 3))
  kill_inputs
  mkdir -p "$work/set-in"
  for run in 1 2 3 4 5 6; do ln -f "$work/in/stream.bws" "$work/set-in/s$run.bws"; done
  local start end span
  start=$(date +%s%N)
  "$restore" --quiet stream "$work/set-in" -o "$work/set-out" -j 2 || fail "the set to kill does not restore"
  end=$(date +%s%N)
  span=$(((end - start) / 1000 * 12 / 10))
  local interrupted=0
  for ((run = 0; run < runs; ++run)); do
    rm -rf "$work/set-out"
    local status=0 pid
    "$restore" --quiet stream "$work/set-in" -o "$work/set-out" -j 2 2>"$work/stderr" &
    pid=$!
    sleep "$(awk -v us=$((RANDOM * 32768 + RANDOM)) -v span=$span 'BEGIN { printf "%.6f", (us % span) / 1e6 }')"
    kill -s TERM $pid 2>/dev/null || true
    wait $pid 2>/dev/null || status=$?
    if ((status != 0)); then
      ((status == 128 + 15)) || fail "set, TERM: exit status $status: $(cat "$work/stderr")"
      if [[ -s $work/stderr ]]; then
        [[ $(wc -l <"$work/stderr") == 1 ]] &&
          grep -Eq "^kelp-restore: interrupted by SIGTERM; set -> $work/set-out: removed [0-9]+ unfinished outputs?, items restored before it stay in place$" "$work/stderr" ||
          fail "set, TERM said '$(cat "$work/stderr")'"
      fi
      ((++interrupted))
    fi
    [[ ! -d $work/set-out ]] || no_temporaries "$work/set-out"
    local out
    for out in "$work/set-out"/*; do
      [[ -e $out ]] || continue
      cmp -s "$work/in/stream.expected" "$out" || fail "set, TERM: $out is not complete"
    done
  done
  echo "set -j 2, SIGTERM x $runs within ${span} us: interrupted $interrupted" >&2
}

case_kill-term() {
  kill_runs TERM 30
  # SIGINT and SIGHUP take the same path; a few runs each.
  kill_runs INT 5
  kill_runs HUP 5
  kill_set 10
}

"case_$1"
echo "e2e.$1: passed"
