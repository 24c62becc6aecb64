// The data ranges and holes of one open input from 0 to a limit, found a
// few at a time with SEEK_DATA and SEEK_HOLE as the caller moves forward,
// instead of listed all at once: memory holds the ranges of the stretch the
// caller looks at, whatever the number of ranges in the file. The ranges are
// those SparseInput::ranges() lists, cut at the limit.
//
// A caller either walks every range with next(), or moves through the file
// with rangesIn() and nextData(), whose offsets never go back.
//
// Borrows the input, which must stay open while the cursor is used; holds at
// most a few ranges beyond the last window asked for. Errors: a failed seek
// makes next() return false and rangesIn() and nextData() fail, with a
// message naming the file in error(), as SparseInput words it. One thread.
#ifndef KELP_DRIVER_INPUT_RANGECURSOR_H_
#define KELP_DRIVER_INPUT_RANGECURSOR_H_

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <string>
#include <vector>

#include "driver/io/FileRange.h"

class SparseInput;

class RangeCursor {
 public:
  // The ranges of `input` before `limit`, at most its size.
  RangeCursor(const SparseInput& input, uint64_t limit);
  RangeCursor(const RangeCursor&) = delete;
  RangeCursor& operator=(const RangeCursor&) = delete;

  uint64_t limit() const { return limit_; }

  // The next range in order into `range`: data and holes alternate, none
  // empty, from 0 to the limit. False after the last one or on a failure.
  bool next(FileRange& range);

  // What lies in [from, to) moved down by `from` into `inside` (cleared),
  // each piece keeping its input offset, as windowRanges() cuts a list.
  // `from` is never less than at the call before.
  bool rangesIn(uint64_t from, uint64_t to, std::vector<FileRange>& inside);

  // The first data byte at or after `at` into `data`, or the limit where
  // no data lies between `at` and the limit. `at` is never less than at the
  // call before, nor than the `from` of the last rangesIn().
  bool nextData(uint64_t at, uint64_t& data);

  // True once the file system has refused SEEK_DATA: the rest of the file
  // then reads as one data range (such a file system refuses the first seek,
  // so that is the whole file).
  bool holesUnsupported() const { return holesUnsupported_; }

  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  // Finds the next one or two ranges with one SEEK_DATA and one SEEK_HOLE
  // and queues them; false once the limit is reached or a seek failed.
  bool findMore();
  // Whether the queue holds a range at `index`, finding more as needed.
  bool have(size_t index);
  void queue(const FileRange& range);
  bool fail(const std::string& what, int error);

  const SparseInput& input_;
  const uint64_t limit_;
  // Found and not yet passed, in order.
  std::deque<FileRange> ahead_;
  uint64_t pos_ = 0;      // where the next SEEK_DATA starts
  uint64_t covered_ = 0;  // the end of the last range found
  bool seeking_ = true;   // false once no seek is left to do
  bool done_ = false;     // every range found
  bool holesUnsupported_ = false;
  std::string error_;
};

#endif  // KELP_DRIVER_INPUT_RANGECURSOR_H_
