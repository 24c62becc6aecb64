// kelp-make-samples: writes the inputs kelp-restore is shown and tested with,
// and what restoring each must give.
//
//   kelp-make-samples streams DIR    Windows backup streams, as committed in samples/
//   kelp-make-samples sparse DIR     sparse files for `file` and the extent chain for `merge`
//   kelp-make-samples expected DIR   the expected output of every sample
//   kelp-make-samples big PATH MIB [PERCENT]
//                                    a sparse file of MIB MiB, PERCENT of it data
//                                    (default 1) in runs between holes
//
// Everything is deterministic: the same program writes the same bytes. The
// sparse files get their holes by never writing those blocks, so the holes
// exist wherever the file system keeps holes. The expected outputs come from
// the layout tables below, not from the plug-in: for a stream, the bodies of
// its $DATA records, or for a sparse file its ranges with zeros between; for a file, its own bytes;
// for the extent chain, per block the newest extent that holds data there, or zeros.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/BackupStreamFormat.h"
#include "streamwriter/BackupStreamWriter.h"

namespace {

typedef std::vector<char> Bytes;

// Stream ids and attributes of the Windows backup format.
constexpr uint32_t kBackupData = backup_stream::kData;
constexpr uint32_t kBackupEaData = backup_stream::kEaData;
constexpr uint32_t kBackupSecurityData = backup_stream::kSecurityData;
constexpr uint32_t kBackupAlternateData = backup_stream::kAlternateData;
constexpr uint32_t kStreamSparseAttribute = backup_stream::kSparseAttribute;

constexpr uint64_t kBlock = 4096;
constexpr uint64_t kMiB = uint64_t{1} << 20;

// ---- bytes ----

// A small deterministic generator, so every sample is reproducible.
class Pattern {
 public:
  explicit Pattern(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ULL + 1) {}
  char next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return static_cast<char>(state_ >> 24);
  }
  Bytes bytes(size_t n) {
    Bytes out(n);
    for (char& c : out) c = next();
    // Never all zero: a data block must differ from a hole.
    if (n > 0) out[0] = static_cast<char>(out[0] | 1);
    return out;
  }

 private:
  uint64_t state_;
};

void put32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

Bytes utf16le(const std::string& ascii) {
  Bytes out;
  for (char c : ascii) {
    out.push_back(c);
    out.push_back(0);
  }
  return out;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::string str(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

void append(Bytes& stream, const std::string& bytes) {
  stream.insert(stream.end(), bytes.begin(), bytes.end());
}

// One stream record: the 20-byte header, the name, the body.
void record(Bytes& stream, uint32_t id, uint32_t attributes, const Bytes& body,
            const Bytes& name = Bytes()) {
  append(stream, BackupStreamWriter::record(id, str(name), str(body), attributes));
}

// A self-relative security descriptor: owner and group SIDs, no ACLs.
Bytes securityDescriptor() {
  Bytes sd = {1, 0, 0x04, static_cast<char>(0x80)};  // revision 1, SE_SELF_RELATIVE | DACL_PRESENT
  put32(sd, 20);                                     // owner SID offset
  put32(sd, 32);                                     // group SID offset
  put32(sd, 0);                                      // no SACL
  put32(sd, 0);                                      // no DACL
  const char ownerSid[] = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};  // S-1-5-18
  const char groupSid[] = {1, 1, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0};  // S-1-5-32
  sd.insert(sd.end(), ownerSid, ownerSid + sizeof ownerSid);
  sd.insert(sd.end(), groupSid, groupSid + sizeof groupSid);
  return sd;
}

// One FILE_FULL_EA_INFORMATION entry.
Bytes extendedAttributes() {
  const std::string name = "USER.COMMENT";
  const std::string value = "restored by kelp";
  Bytes ea;
  put32(ea, 0);  // last entry
  ea.push_back(0);
  ea.push_back(static_cast<char>(name.size()));
  ea.push_back(static_cast<char>(value.size()));
  ea.push_back(0);
  ea.insert(ea.end(), name.begin(), name.end());
  ea.push_back(0);
  ea.insert(ea.end(), value.begin(), value.end());
  while (ea.size() % 4 != 0) ea.push_back(0);
  return ea;
}

Bytes documentText(size_t lines) {
  std::string out;
  for (size_t i = 1; i <= lines; ++i) {
    out += "line " + std::to_string(i) + ": the quick brown fox jumps over the lazy dog\r\n";
  }
  return text(out);
}

// ---- streams ----

struct StreamSample {
  const char* name;
  Bytes stream;
  Bytes expected;
};

// A sparse file as BackupRead writes it: an empty $DATA record flagged sparse,
// one sparse block per allocated range (an 8-byte offset, then the bytes) and
// an empty block at the file's size. Ranges are {offset, length}, in order.
// The expected output is the file: the ranges' bytes, zeros between.
StreamSample sparseStreamSample(const char* name, uint64_t fileSize,
                                const std::vector<std::pair<uint64_t, uint64_t>>& ranges,
                                uint64_t seed) {
  StreamSample s{name, {}, Bytes(fileSize, 0)};
  record(s.stream, kBackupSecurityData, 0, securityDescriptor());
  record(s.stream, kBackupData, kStreamSparseAttribute, Bytes());
  for (const auto& range : ranges) {
    Bytes bytes = Pattern(seed++).bytes(range.second);
    append(s.stream, BackupStreamWriter::sparseBlock(range.first, str(bytes)));
    memcpy(s.expected.data() + range.first, bytes.data(), bytes.size());
  }
  append(s.stream, BackupStreamWriter::sparseBlock(fileSize, ""));
  return s;
}

std::vector<StreamSample> streamSamples() {
  std::vector<StreamSample> out;
  {
    Bytes data = documentText(1500);
    StreamSample s{"stream-document.bws", {}, data};
    record(s.stream, kBackupSecurityData, 0, securityDescriptor());
    record(s.stream, kBackupData, 0, data);
    out.push_back(s);
  }
  {
    Bytes data = Pattern(7).bytes(60000);
    StreamSample s{"stream-zone-identifier.bws", {}, data};
    record(s.stream, kBackupSecurityData, 0, securityDescriptor());
    record(s.stream, kBackupData, 0, data);
    record(s.stream, kBackupAlternateData, 0,
           text("[ZoneTransfer]\r\nZoneId=3\r\nHostUrl=about:internet\r\n"),
           utf16le(":Zone.Identifier:$DATA"));
    out.push_back(s);
  }
  {
    Bytes data = documentText(20);
    StreamSample s{"stream-extended-attributes.bws", {}, data};
    record(s.stream, kBackupEaData, 0, extendedAttributes());
    record(s.stream, kBackupSecurityData, 0, securityDescriptor());
    record(s.stream, kBackupData, 0, data);
    out.push_back(s);
  }
  {
    StreamSample s{"stream-empty-file.bws", {}, {}};
    record(s.stream, kBackupSecurityData, 0, securityDescriptor());
    record(s.stream, kBackupData, 0, Bytes());
    out.push_back(s);
  }
  out.push_back(sparseStreamSample(
      "stream-sparse-file.bws", 4 * kMiB + 123,
      {{0, 8192}, {256 * 1024 + 100, 5000}, {kMiB, 12288}, {3 * kMiB + kBlock, kBlock}}, 90));
  out.push_back(sparseStreamSample("stream-sparse-no-ranges.bws", 1000000, {}, 95));
  return out;
}

// ---- sparse files ----

// A file of `size` bytes with data in the listed block runs and holes
// everywhere else. Runs are [first block, block count); the last run may end
// in a partial block at the file's end.
struct SparseLayout {
  const char* name;
  uint64_t size;
  std::vector<std::pair<uint64_t, uint64_t>> runs;
  uint64_t seed;
};

std::vector<SparseLayout> fileLayouts() {
  return {
      {"file-holes.img", 4 * kMiB, {{0, 4}, {100, 16}, {700, 1}}, 11},
      {"file-leading-hole.img", 3 * kMiB + 1234, {{512, 3}, {768, 1}}, 12},
      {"file-dense.img", 100003, {{0, 25}}, 13},
      {"file-all-hole.img", 2 * kMiB, {}, 14},
      {"file-empty.img", 0, {}, 15},
  };
}

// The chain for merge, newest first: a differencing extent over another over
// a base. Every hole starts and ends on a 4 KiB block, so the chain merges
// alike with 512- and 4096-byte sectors.
std::vector<SparseLayout> chainLayouts() {
  return {
      {"chain-0-newest.img", kMiB, {{0, 8}, {32, 8}, {120, 8}, {250, 2}}, 20},
      {"chain-1-middle.img", kMiB, {{16, 32}, {100, 32}, {210, 4}}, 21},
      {"chain-2-base.img", kMiB, {{0, 200}, {216, 24}}, 22},
  };
}

constexpr const char* kChainExpectedName = "chain-merged.img";

// The bytes of a layout, holes as zeros.
Bytes layoutBytes(const SparseLayout& layout) {
  Bytes out(layout.size, 0);
  Pattern pattern(layout.seed);
  for (const auto& run : layout.runs) {
    for (uint64_t b = run.first; b < run.first + run.second && b * kBlock < layout.size; ++b) {
      uint64_t n = std::min(kBlock, layout.size - b * kBlock);
      Bytes bytes = pattern.bytes(n);
      memcpy(out.data() + b * kBlock, bytes.data(), n);
    }
  }
  return out;
}

bool blockHasData(const SparseLayout& layout, uint64_t block) {
  for (const auto& run : layout.runs)
    if (block >= run.first && block < run.first + run.second) return true;
  return false;
}

// ---- files ----

[[noreturn]] void die(const std::string& what) {
  fprintf(stderr, "kelp-make-samples: %s: %s\n", what.c_str(), strerror(errno));
  exit(1);
}

void writeAt(int fd, const char* data, uint64_t length, uint64_t offset, const std::string& path) {
  while (length > 0) {
    ssize_t n = pwrite(fd, data, length, static_cast<off_t>(offset));
    if (n <= 0) die(path);
    data += n;
    length -= static_cast<uint64_t>(n);
    offset += static_cast<uint64_t>(n);
  }
}

int create(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) die(path);
  return fd;
}

void writeFile(const std::string& path, const Bytes& bytes) {
  int fd = create(path);
  writeAt(fd, bytes.data(), bytes.size(), 0, path);
  if (close(fd) != 0) die(path);
}

// Writes only the data blocks, so the rest stays holes.
void writeSparse(const std::string& dir, const SparseLayout& layout) {
  std::string path = dir + "/" + layout.name;
  Bytes bytes = layoutBytes(layout);
  int fd = create(path);
  if (ftruncate(fd, static_cast<off_t>(layout.size)) != 0) die(path);
  for (const auto& run : layout.runs) {
    uint64_t from = run.first * kBlock;
    uint64_t to = std::min(layout.size, (run.first + run.second) * kBlock);
    if (from < to) writeAt(fd, bytes.data() + from, to - from, from, path);
  }
  if (close(fd) != 0) die(path);
}

Bytes mergedChain() {
  std::vector<SparseLayout> chain = chainLayouts();
  std::vector<Bytes> contents;
  for (const SparseLayout& layout : chain) contents.push_back(layoutBytes(layout));
  Bytes out(chain[0].size, 0);
  for (uint64_t b = 0; b * kBlock < out.size(); ++b) {
    for (size_t i = 0; i < chain.size(); ++i) {
      if (b * kBlock < chain[i].size && blockHasData(chain[i], b)) {
        uint64_t n = std::min(kBlock, chain[i].size - b * kBlock);
        memcpy(out.data() + b * kBlock, contents[i].data() + b * kBlock, n);
        break;
      }
    }
  }
  return out;
}

// One data run in every 8 MiB, `percent` of it long, at a varying place;
// holes between.
void writeBig(const std::string& path, uint64_t mib, uint64_t percent) {
  const uint64_t size = mib * kMiB;
  const uint64_t stride = 8 * kMiB;
  const uint64_t run =
      std::max(kBlock, stride * std::min<uint64_t>(percent, 100) / 100 / kBlock * kBlock);
  int fd = create(path);
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) die(path);
  Pattern pattern(mib);
  for (uint64_t at = 0, i = 0; at + stride <= size; at += stride, ++i) {
    uint64_t offset = at + (i * 37 % 100) * kBlock % (stride - run + kBlock);
    Bytes bytes = pattern.bytes(run);
    writeAt(fd, bytes.data(), run, offset, path);
  }
  // An unaligned tail of data, so the file ends inside a block.
  Bytes tail = pattern.bytes(777);
  writeAt(fd, tail.data(), tail.size(), size, path);
  if (close(fd) != 0) die(path);
}

int usage() {
  fprintf(stderr,
          "usage: kelp-make-samples streams DIR | sparse DIR | expected DIR | big PATH MIB "
          "[PERCENT]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  std::string mode = argv[1];
  std::string dir = argv[2];
  if (mode == "streams") {
    for (const StreamSample& s : streamSamples()) writeFile(dir + "/" + s.name, s.stream);
  } else if (mode == "sparse") {
    for (const SparseLayout& layout : fileLayouts()) writeSparse(dir, layout);
    for (const SparseLayout& layout : chainLayouts()) writeSparse(dir, layout);
  } else if (mode == "expected") {
    for (const StreamSample& s : streamSamples()) writeFile(dir + "/" + s.name, s.expected);
    for (const SparseLayout& layout : fileLayouts())
      writeFile(dir + "/" + layout.name, layoutBytes(layout));
    writeFile(dir + "/" + kChainExpectedName, mergedChain());
  } else if (mode == "big" && (argc == 4 || argc == 5)) {
    writeBig(dir, strtoull(argv[3], nullptr, 10), argc == 5 ? strtoull(argv[4], nullptr, 10) : 1);
  } else {
    return usage();
  }
  return 0;
}
