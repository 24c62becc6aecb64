#!/usr/bin/env bash
# End-to-end cases for kelp-restore, one per invocation:
#
#   e2e.sh CASE
#
# Environment (set by ctest): KELP_BIN (kelp-restore and kelp-make-samples),
# KELP_WORK (a scratch directory of this case, emptied first), KELP_BUILD (the
# build tree, for the install case), KELP_MISBEHAVING_PLUGIN, CXX.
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
  grep -q '12288 in 3 sparse blocks' "$work/list" || fail "sparse totals: $(cat "$work/list")"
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
  for size in 276 4096 1M; do
    for name in stream-zone-identifier.bws stream-extended-attributes.bws stream-document.bws; do
      restores_as "$work/expected/$name" stream "$samples/$name" --buffer-size $size
    done
  done
  # Below 276 bytes a head may be cut twice, which the parser refuses.
  for size in 1 7; do
    expect_error "stream-zone-identifier.bws: OnBufferPlData at input offset [0-9]+ failed with handler error code 4294967295: .*refused the stream; with --buffer-size below 276 a record head can span three buffers" \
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
  expect_error "$work/in: input is a directory, not a file" file "$work/in" -o "$out"
  expect_error "$work/in: input is a directory, not a file" stream "$work/in" -o "$out"
  expect_error "cannot load plug-in $work/no-such-plugin.so" \
    file "$in" -o "$out" --plugin "$work/no-such-plugin.so"
  expect_error "cannot create a temporary file beside the output" file "$in" -o "$work/no-dir/result"

  # The plug-in's own failures, from a plug-in that fails on purpose.
  KELP_MISBEHAVE=data-fails expect_error "file-holes.img: OnBufferPlData at input offset 0 failed with handler error code 5$" \
    file "$in" -o "$out" --plugin "$KELP_MISBEHAVING_PLUGIN"
  KELP_MISBEHAVE=short-extent expect_error "file-holes.img: extent size mismatch at end of file: expected 4194304 bytes, the plug-in placed 4194303" \
    file "$in" -o "$out" --plugin "$KELP_MISBEHAVING_PLUGIN" --callback
  KELP_MISBEHAVE=short-extent expect_error "file-holes.img: extent size mismatch at end of file: expected 4194304 bytes, the plug-in placed 4194303" \
    file "$in" -o "$out" --plugin "$KELP_MISBEHAVING_PLUGIN"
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

  # Merge inputs the merge cannot take.
  truncate -s 2M "$work/in/larger.img"
  expect_error "larger.img: an older extent is larger than the newest \(2097152 > 1048576 bytes\)" \
    merge "$work/in/chain-0-newest.img" "$work/in/larger.img" -o "$out"
  expect_error "merge places bytes through the sector bitmap into memory; --callback is not available" \
    merge $(chain) -o "$out" --callback
  expect_error "--sector-size must be 512 or 4096" merge $(chain) -o "$out" --sector-size 1024
  expect_error "--buffer-size must be a byte count from 1 to 1G, not '0'" file "$in" -o "$out" --buffer-size 0
  expect_error "file needs an output: -o OUT" file "$in"
}

case_errors-stream() {
  mkdir -p "$work/out"
  # A stream the parser refuses: a record of stream id 12.
  { cat "$samples/stream-empty-file.bws"; printf '\x0c\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0'; } >"$work/bad-id.bws"
  expect_error "bad-id.bws: OnBufferPlData at input offset 0 failed with handler error code 4294967295: the plug-in's stream parser refused the stream$" \
    stream "$work/bad-id.bws" -o "$work/out/result"
  # A stream cut inside its $DATA body, and one cut inside a record header.
  head -c 50000 "$samples/stream-document.bws" >"$work/cut-body.bws"
  expect_error "cut-body.bws: truncated stream: expected 82893 bytes of data, restored 49916 \(the stream ends inside the body of a BACKUP_DATA record" \
    stream "$work/cut-body.bws" -o "$work/out/result"
  expect_error "cut-body.bws: truncated stream: expected 82893 bytes of data, restored 49916" \
    stream "$work/cut-body.bws" -o "$work/out/result" --callback
  { cat "$samples/stream-document.bws"; head -c 11 "$samples/stream-document.bws"; } >"$work/cut-head.bws"
  expect_error "cut-head.bws: truncated stream: expected 82893 bytes of data, restored 82893 \(the stream ends inside a record header \(11 of 20 bytes\)" \
    stream "$work/cut-head.bws" -o "$work/out/result"
}

case_install() {
  local prefix=$work/prefix
  cmake --install "$KELP_BUILD" --prefix "$prefix" >/dev/null
  [[ -x $prefix/bin/kelp-restore ]] || fail "no bin/kelp-restore"
  for lib in libKelpDirectIO.so libNyUtils.so libZrLib.so libDUVService.so; do
    [[ -f $prefix/lib/$lib ]] || fail "no lib/$lib"
  done
  readelf -d "$prefix/lib/libKelpDirectIO.so" | grep -q 'RUNPATH.*\[\$ORIGIN\]' || fail "plug-in RUNPATH"
  readelf -d "$prefix/bin/kelp-restore" | grep -q 'RUNPATH.*\[\$ORIGIN/../lib\]' || fail "driver RUNPATH"
  # The installed driver finds the installed plug-in by default.
  mkdir -p "$work/out"
  "$prefix/bin/kelp-restore" --quiet file "$samples/stream-document.bws" -o "$work/out/copy"
  same "$samples/stream-document.bws" "$work/out/copy"
  # A host team compiles against include/kelp-directio alone, with the same
  # folder-qualified includes as the source tree.
  local headers=$prefix/include/kelp-directio
  for header in handler/DUVBufferHandlerDirectIOImpl.h handler/DirectIOContext.h \
    handler/PipelineBuffer.h host/CXFileHeader.h host/CNyError.h host/CLogWriterInterface.h \
    host/FXErrorUtil.h host/WinStreamRestoreFSDM.h streamparse/WindowsKelpDataRestore.h \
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

"case_$1"
echo "e2e.$1: passed"
