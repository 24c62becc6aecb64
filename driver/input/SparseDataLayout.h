// The layout of a sparse file in a Windows backup stream, gathered from the
// record heads: where the file's allocated ranges lie in the file and in the
// stream, and the file's size.
//
// BackupRead writes a sparse file as a $DATA record (size 0, attribute 8)
// followed by one sparse block (stream id 9) per allocated range, each body an
// 8-byte little-endian file offset and then the range's bytes, and closes the
// list with an empty block whose offset is the file's size. Sparse blocks
// that follow an alternate data record (stream id 4) belong to that stream:
// they are counted apart and play no part in the layout. A file with a single
// allocated range comes as an ordinary $DATA record without blocks; such a
// stream is not sparse here.
//
// Blocks out of order or overlapping, a block past the end marker, an offset
// whose range wraps past 2^64, a block too short to hold its offset, a
// missing end marker, and sparse blocks mixed with $DATA bytes make the
// layout fail with a message naming the block's offset in the stream.
//
// A value type fed by BackupStreamReader, one record at a time in stream
// order; no I/O. Errors: failed() and error(), first failure only. One thread
// at a time.
#ifndef KELP_DRIVER_INPUT_SPARSEDATALAYOUT_H_
#define KELP_DRIVER_INPUT_SPARSEDATALAYOUT_H_

#include <stdint.h>

#include <string>
#include <vector>

struct BackupStreamRecord;

// One allocated range of the sparse file.
struct SparseRange {
  uint64_t fileOffset;   // where its bytes go in the restored file
  uint64_t length;       // bytes, never 0
  uint64_t inputOffset;  // where its bytes begin in the stream
};

class SparseDataLayout {
 public:
  // Takes the next record of the stream.
  void add(const BackupStreamRecord& record);
  // Ends the stream: checks that $DATA's blocks ended with their end marker.
  void finish();

  // Sparse blocks belong to $DATA: the file restores from ranges() and
  // fileSize(), not from $DATA bodies.
  bool sparse() const { return dataBlocks_ > 0; }
  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }

  const std::vector<SparseRange>& ranges() const { return ranges_; }
  // The offset of the end marker; valid when sparse() and not failed().
  uint64_t fileSize() const { return fileSize_; }
  // Blocks of alternate data streams, passed over.
  uint64_t otherStreamBlocks() const { return otherStreamBlocks_; }

 private:
  void addDataBlock(const BackupStreamRecord& record);
  void fail(uint64_t recordOffset, const std::string& what);

  bool inAlternateStream_ = false;  // the last data record was an alternate one
  bool dataHasBody_ = false;        // a $DATA record announced bytes
  uint64_t dataBlocks_ = 0;
  uint64_t otherStreamBlocks_ = 0;
  uint64_t lastBlockOffset_ = 0;  // in the stream, for messages
  uint64_t rangesEnd_ = 0;        // file offset where the last range ends
  bool endSeen_ = false;
  uint64_t fileSize_ = 0;
  std::vector<SparseRange> ranges_;
  std::string error_;
};

#endif  // KELP_DRIVER_INPUT_SPARSEDATALAYOUT_H_
