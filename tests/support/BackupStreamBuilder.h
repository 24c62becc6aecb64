// The tools' backup-stream writer with what tests, benchmarks and fuzz seeds
// add to it: patterned bytes that show misplaced or repeated bytes, and random
// valid streams. Writing records (add, record, sparseBlock, header, raw) is
// BackupStreamWriter's. Not thread-safe; each builder belongs to one caller.
#ifndef KELP_TESTS_SUPPORT_BACKUPSTREAMBUILDER_H_
#define KELP_TESTS_SUPPORT_BACKUPSTREAMBUILDER_H_

#include <stddef.h>
#include <stdint.h>

#include <random>
#include <string>

#include "streamwriter/BackupStreamWriter.h"

class BackupStreamBuilder : public BackupStreamWriter {
 public:
  // `n` bytes of a pattern that differs from record to record and from byte to
  // byte, so misplaced or repeated bytes show.
  static std::string pattern(size_t n, uint32_t seed);

  // A random valid stream of `records` records: stream ids 0 to 11, names of 0
  // to 524 bytes, bodies empty, small or up to `maxBody` bytes.
  static BackupStreamBuilder random(std::mt19937_64& rng, int records, size_t maxBody);
};

#endif  // KELP_TESTS_SUPPORT_BACKUPSTREAMBUILDER_H_
