// Reduces a Windows backup stream (the record sequence BackupRead produces for
// one file) to the bytes of its unnamed data stream ($DATA).
//
// The stream arrives in buffers cut at any byte; getBackupData takes them one
// at a time, in stream order, and returns the $DATA bytes lying in each. A
// record head (20-byte header and optional name) cut by a buffer end is
// carried to the next call, within fixed limits: a header and a name each span
// at most two buffers, and a name that begins a buffer must lie whole in it.
//
// One parser follows one stream from its first byte and has no reset. It owns
// only the $DATA bytes collected during a call, which it hands to the caller;
// between calls it holds at most the bytes of one cut header. Not
// thread-safe: one caller at a time. Every operation returns an int: the header
// reader the bytes it consumed, the others 0; every failure is -1, after a
// message to the host logger. A failed call is not undone and the parser does
// not resynchronise: each call continues from where the last one stopped.
#ifndef KELP_STREAMPARSE_WINDOWSKELPDATARESTORE_H_
#define KELP_STREAMPARSE_WINDOWSKELPDATARESTORE_H_

#include <stddef.h>

#include <vector>

#include "common/BackupStreamFormat.h"
#include "common/KelpExport.h"
#include "host/HostTypes.h"

// Length of a stream record header.
constexpr ULONG FIXED_STREAM_ID_SIZE = backup_stream::kHeadSize;
// Largest accepted stream name length in bytes (see backup_stream).
constexpr ULONG MAX_WIN_STREAM_NAME_SIZE = backup_stream::kMaxNameSize;
// The same two limits under the library's own names.
constexpr ULONG WIN_KELP_STREAMID_SIZE = FIXED_STREAM_ID_SIZE;
constexpr ULONG MAX_WIN_KELP_STREAM_NAME_SIZE = MAX_WIN_STREAM_NAME_SIZE;

class WindowsKelpDataRestore {
 public:
  // Stream ids. Only BACKUP_DATA bodies are delivered; the other accepted ids
  // (0 to MAX_STREAM_ID) are skipped, anything above makes the stream invalid.
  static constexpr ULONG BACKUP_INVALID = backup_stream::kInvalid;
  static constexpr ULONG BACKUP_DATA = backup_stream::kData;
  static constexpr ULONG BACKUP_EA_DATA = backup_stream::kEaData;
  static constexpr ULONG BACKUP_SECURITY_DATA = backup_stream::kSecurityData;
  static constexpr ULONG BACKUP_ALTERNATE_DATA = backup_stream::kAlternateData;
  static constexpr ULONG BACKUP_LINK = backup_stream::kLink;
  static constexpr ULONG BACKUP_PROPERTY_DATA = backup_stream::kPropertyData;
  static constexpr ULONG BACKUP_OBJECT_ID = backup_stream::kObjectId;
  static constexpr ULONG BACKUP_REPARSE_DATA = backup_stream::kReparseData;
  static constexpr ULONG BACKUP_SPARSE_BLOCK = backup_stream::kSparseBlock;
  // Transactional NTFS data.
  static constexpr ULONG BACKUP_TXFS_DATA = backup_stream::kTxfsData;
  // The extents of a cloud-file placeholder.
  static constexpr ULONG BACKUP_GHOSTED_FILE_EXTENTS = backup_stream::kGhostedFileExtents;
  static constexpr ULONG MAX_STREAM_ID = BACKUP_GHOSTED_FILE_EXTENTS;
  // blockType while no record head is complete.
  static constexpr ULONG NO_BLOCK_TYPE = 0xFFFFFFFFu;

// A stream record header as it lies in the stream: little-endian, 4-byte
// packed so that it is exactly FIXED_STREAM_ID_SIZE bytes long.
#pragma pack(push, 4)
  struct StreamRecordHeader {
    ULONG dwStreamId;
    ULONG dwStreamAttributes;
    ULONGLONG Size;
    ULONG dwStreamNameSize;
  };
#pragma pack(pop)
  static_assert(sizeof(StreamRecordHeader) == FIXED_STREAM_ID_SIZE, "header is 20 bytes");

  // The parser's fields, copied out for diagnostics and tests.
  struct State {
    ULONG blockType;
    ULONGLONG blockSize;
    ULONGLONG offsetInBlock;
    ULONGLONG parsedSize;
    ULONG numStreamId;
    ULONG numStreamName;
    bool isDataRemainForStreamId;
    bool isDataRemainForStreamName;
    StreamRecordHeader header;  // the last header read
    size_t heldDataBytes;       // $DATA bytes held between calls (always 0)
  };

  // A parser at the start of a stream: the first byte it is given must begin a
  // record head.
  WindowsKelpDataRestore()
      : blockType(NO_BLOCK_TYPE),
        blockSize(0),
        offsetInBlock(0),
        parsedSize(0),
        numStreamId(0),
        partialStreamId(),
        numStreamName(0),
        isDataRemainForStreamId(false),
        isDataRemainForStreamName(false),
        dwStreamId(0),
        dwStreamAttributes(0),
        Size(0),
        dwStreamNameSize(0) {}

  // Takes one buffer of the stream. Returns 0 with `out` replaced by exactly
  // the $DATA bytes that lie in this buffer (possibly none), or -1 with `out`
  // untouched. Throws std::bad_alloc when the output cannot be allocated.
  KELP_API int getBackupData(const char* data, unsigned int length, std::vector<char>& out);

  // Walks one buffer: reads record heads, hands body pieces to handleData or
  // handleInvalid by stream id. Returns 0 when every byte was consumed (a cut
  // head carried over), -1 on failure. A length of 2^31 or more is refused.
  KELP_API int parse(const char* data, ULONG length);

  // Reads one record head starting at `data` (length at least 1), completing a
  // cut header or name carried from the last call. Returns the bytes consumed
  // or -1. On return blockType/blockSize/offsetInBlock describe the body of a
  // completed head, or are NO_BLOCK_TYPE/0/0.
  KELP_API int parseHeader(const char* data, ULONG length);

  // Appends a piece of a $DATA body to the bytes collected in this call.
  // Returns 0.
  KELP_API int handleData(const char* data, ULONG length);

  // Passes over a piece of any other body. Returns 0.
  KELP_API int handleInvalid(const char* data, ULONG length);

  // The first invariant that `s` breaks, or null when it holds them all.
  // They hold between any two calls, whatever the input: at most one of a
  // header and a name is cut, a cut header holds 1 to 19 bytes, a cut name's
  // count is below its length, a body is walked only with no head cut, below
  // its end and for an accepted stream id, and no output bytes stay behind.
  // Checked after every call in debug builds and by the fuzzer.
  static const char* brokenInvariant(const State& s);

  State state() const {
    return State{blockType,
                 blockSize,
                 offsetInBlock,
                 parsedSize,
                 numStreamId,
                 numStreamName,
                 isDataRemainForStreamId,
                 isDataRemainForStreamName,
                 {dwStreamId, dwStreamAttributes, Size, dwStreamNameSize},
                 backupData.size()};
  }

 private:
  // Where the parser stands between two calls, derived from the fields.
  enum class Phase {
    kHeadDue,    // the next byte begins a record header
    kHeaderCut,  // partialStreamId holds the first numStreamId bytes of a header
    kNameCut,    // the header is held; numStreamName bytes of its name are passed
    kInBody,     // offsetInBlock of the blockSize bytes of a body are consumed
  };
  Phase phase() const;

  // parseHeader's work, inlined into the walk as well: the usual head (nothing
  // carried over, the whole header in the buffer) is read here and every
  // other case goes to parseCarriedHead.
  inline __attribute__((always_inline)) int readHead(const char* data, ULONG length);

  // parseHeader's general path, for heads carried over from the last call or
  // cut by this buffer's end: called with blockType, blockSize and
  // offsetInBlock already reset and the first message written.
  __attribute__((noinline)) int parseCarriedHead(const char* data, ULONG length);

  // Holds the count of a name that the buffer's end cuts after `remaining` of
  // its bytes, for the next call; returns `length`, the bytes consumed.
  __attribute__((noinline)) int cutName(ULONG remaining, ULONG length);

  // Stores the four fields of the header at `header` and checks its limits;
  // false, after its message, for an invalid stream id or name length.
  inline __attribute__((always_inline)) bool storeHeader(const char* header, ULONG length,
                                                         ULONG remaining);

  // Collects a piece of a $DATA body as handleData does, of which `readable`
  // bytes from `piece` on lie in the caller's buffer and fit in the reserved
  // room of backupData. Returns 0.
  inline __attribute__((always_inline)) int collectPiece(const char* piece, ULONG length,
                                                         ULONG readable);
  // Pieces up to this length are collected by a copy of exactly this length.
  static constexpr ULONG kShortPieceCopy = 512;

  // $DATA bytes collected during the current getBackupData call.
  std::vector<char> backupData;
  // Stream id of the record whose body is walked; NO_BLOCK_TYPE while a head
  // is being read.
  ULONG blockType;
  // Body length of the current record; 0 when the next byte belongs to a head.
  ULONGLONG blockSize;
  // Bytes of the current body consumed so far.
  ULONGLONG offsetInBlock;
  // Input bytes the walk has consumed over the parser's life.
  ULONGLONG parsedSize;
  // Bytes of a cut header held in partialStreamId (1 to 19 while one is held).
  ULONG numStreamId;
  StreamRecordHeader partialStreamId;
  // Bytes of a cut stream name already passed over.
  ULONG numStreamName;
  bool isDataRemainForStreamId;
  bool isDataRemainForStreamName;
  // The last header read; held while a cut name is completed.
  ULONG dwStreamId;
  ULONG dwStreamAttributes;
  ULONGLONG Size;
  ULONG dwStreamNameSize;
};

#endif  // KELP_STREAMPARSE_WINDOWSKELPDATARESTORE_H_
