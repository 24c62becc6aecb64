/*
 * Finds the input's ranges lazily. findMore() does one SEEK_DATA and one SEEK_HOLE from pos_ and
 * queues a hole and a data range in ahead_, and have() keeps calling it until the queue reaches an
 * index. next() pops ranges from the front. rangesIn() and nextData() first drop ranges that end
 * at or before their offset, which is why their offsets may never go back. covered_ marks the end
 * of the last queued range, so the final step can queue whatever the seeks left uncovered as data.
 */
#include "driver/input/RangeCursor.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "driver/input/SparseInput.h"

RangeCursor::RangeCursor(const SparseInput& input, uint64_t limit)
    : input_(input), limit_(std::min(limit, input.size())) {}

bool RangeCursor::fail(const std::string& what, int error) {
  error_ = input_.path() + ": " + what + (error != 0 ? std::string(": ") + strerror(error) : "");
  return false;
}

void RangeCursor::queue(const FileRange& range) {
  ahead_.push_back(range);
  covered_ = range.end();
}

bool RangeCursor::findMore() {
  if (done_ || failed()) return false;
  // Example: with pos_ 0, data at 4096, a hole at 8192 and a limit of 10000, this queues hole {0,
  // 4096} and data {4096, 4096}, then sets pos_ to 8192.
  if (seeking_ && pos_ < limit_) {
    const off_t data = lseek(input_.fd(), static_cast<off_t>(pos_), SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) {  // nothing but a hole up to the end
        queue({pos_, limit_ - pos_, true});
        seeking_ = false;
        return true;
      }
      if (errno == EINVAL || errno == EOPNOTSUPP) {  // no hole support: all data
        holesUnsupported_ = true;
        queue({pos_, limit_ - pos_, false});
        done_ = true;
        return true;
      }
      return fail("cannot find data (SEEK_DATA)", errno);
    }
    const off_t hole = lseek(input_.fd(), data, SEEK_HOLE);
    if (hole < 0) return fail("cannot find hole (SEEK_HOLE)", errno);
    // The file may change under us; never report past the limit.
    const uint64_t dataStart = std::min(static_cast<uint64_t>(data), limit_);
    const uint64_t dataEnd = std::min(static_cast<uint64_t>(hole), limit_);
    if (dataStart > pos_) queue({pos_, dataStart - pos_, true});
    if (dataEnd > dataStart) queue({dataStart, dataEnd - dataStart, false});
    // dataEnd falls at or below pos_ only when the file changed or the limit clipped both ends;
    // without stopping the seeks here, the same seek would repeat forever.
    if (dataEnd <= pos_) {
      seeking_ = false;  // no progress: the rest reads as data below
    } else {
      pos_ = dataEnd;
    }
    return true;
  }
  // Whatever the seeks left uncovered up to the limit reads as data.
  if (covered_ < limit_) queue({covered_, limit_ - covered_, false});
  done_ = true;
  return true;
}

bool RangeCursor::have(size_t index) {
  while (ahead_.size() <= index)
    if (!findMore()) return false;
  return true;
}

bool RangeCursor::next(FileRange& range) {
  if (!have(0)) return false;
  range = ahead_.front();
  ahead_.pop_front();
  return true;
}

bool RangeCursor::rangesIn(uint64_t from, uint64_t to, std::vector<FileRange>& inside) {
  inside.clear();
  if (from >= to) return !failed();
  while (have(0) && ahead_.front().end() <= from) ahead_.pop_front();
  for (size_t i = 0; have(i) && ahead_[i].offset < to; ++i) {
    const FileRange& range = ahead_[i];
    const uint64_t start = std::max(range.offset, from);
    const uint64_t end = std::min(range.end(), to);
    // The piece's offset becomes relative to `from`, while sourceOf(start) carries its place in
    // the input.
    inside.push_back({start - from, end - start, range.hole, range.sourceOf(start)});
  }
  return !failed();
}

bool RangeCursor::nextData(uint64_t at, uint64_t& data) {
  while (have(0) && ahead_.front().end() <= at) ahead_.pop_front();
  // Data and holes alternate: this looks at most one hole ahead.
  for (size_t i = 0; have(i); ++i) {
    if (!ahead_[i].hole) {
      data = std::max(ahead_[i].offset, at);
      return true;
    }
  }
  // have() also stops on a failure, so only a clean end means that no data lies before the limit.
  if (failed()) return false;
  data = limit_;
  return true;
}
