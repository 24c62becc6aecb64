/*
 * Makes test byte patterns and random backup streams for BackupStreamBuilder. random draws every
 * choice from the caller's generator, so a fixed seed gives the same stream again.
 */
#include "tests/support/BackupStreamBuilder.h"

#include "common/BackupStreamFormat.h"

namespace {

constexpr uint32_t kMaxStreamId = backup_stream::kMaxStreamId;
constexpr uint32_t kMaxNameBytes = backup_stream::kMaxNameSize;
constexpr size_t kSmallBodyBytes = 64;

}  // namespace

// A linear congruential sequence started from seed, where each byte takes the top 8 bits of the
// next state.
std::string BackupStreamBuilder::pattern(size_t n, uint32_t seed) {
  std::string out(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    out[i] = static_cast<char>(x >> 24);
  }
  return out;
}

BackupStreamBuilder BackupStreamBuilder::random(std::mt19937_64& rng, int records, size_t maxBody) {
  BackupStreamBuilder builder;
  // below(n) yields 0 to n-1, and yields 0 for n of 0 instead of dividing by zero.
  auto below = [&rng](uint64_t n) { return n == 0 ? 0 : rng() % n; };
  for (int i = 0; i < records; ++i) {
    // Data records half the time, so outputs are rich; every id appears.
    const uint32_t id =
        below(2) == 0 ? kDataStreamId : static_cast<uint32_t>(below(kMaxStreamId + 1));
    size_t nameBytes = 0;
    switch (below(4)) {
      case 0:
        break;
      case 1:
        nameBytes = kMaxNameBytes - below(2);
        break;  // at and under the limit
      default:
        nameBytes = below(kMaxNameBytes + 1);
        break;
    }
    size_t bodyBytes = 0;
    switch (below(4)) {
      case 0:
        break;
      case 1:
        bodyBytes = 1 + below(kSmallBodyBytes);
        break;
      default:
        bodyBytes = below(maxBody + 1);
        break;
    }
    // Name and body come from one draw, with the name's seed altered so its bytes differ from the
    // body's.
    const uint32_t seed = static_cast<uint32_t>(rng());
    builder.add(id, pattern(nameBytes, seed ^ 0x5A5A5A5Au), pattern(bodyBytes, seed),
                static_cast<uint32_t>(rng()));
  }
  return builder;
}
