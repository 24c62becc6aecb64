// The finished outputs of a set worker's last items, put in place together:
// write all, flush all, rename all. Each output arrives written, with its
// writeback already started (OutputFile::startWriteback), and stays under
// its temporary name; commit() then forces the data to disk, renames each
// flushed output over its final path, and hands the folders that received a
// rename to the set's FolderSync. On a local disk file system (ext4, XFS,
// Btrfs, F2FS) one syncfs flushes the whole batch with one journal commit,
// and reports any writeback error since the batch's first output was
// opened; elsewhere (FUSE, SMB, NFS, or a kernel before 5.8) each output
// gets its own fsync, by which time most of its data is already on disk.
//
// An output is in place only after commit(): until then an interruption or
// a failure removes its temporary file and its final path keeps whatever it
// held. Outcomes are per output, so one that cannot be flushed or renamed
// fails alone.
//
// Owns the outputs it was given and their descriptors (one each, which is
// what bounds `capacity`). One thread. Errors: commit() returns an outcome
// per output, in the order they were added, with the output's message.
#ifndef KELP_DRIVER_OUTPUT_COMMITBATCH_H_
#define KELP_DRIVER_OUTPUT_COMMITBATCH_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

class FolderSync;
class OutputFile;

class CommitBatch {
 public:
  // The most outputs one batch holds: past this, more files per batch save
  // little (a batch is one journal commit).
  static constexpr size_t kMaxOutputs = 128;

  struct Outcome {
    bool published = false;
    std::string error;  // why not, when not
  };

  // `capacity` from 1 to kMaxOutputs; `folders` is borrowed.
  CommitBatch(size_t capacity, FolderSync& folders);
  ~CommitBatch();
  CommitBatch(const CommitBatch&) = delete;
  CommitBatch& operator=(const CommitBatch&) = delete;

  // Takes over `output`, written and with its writeback started, to be
  // finished at `finalSize` bytes.
  void add(OutputFile&& output, uint64_t finalSize);
  // Removes the output added last, and its temporary file.
  void discardLast() { pending_.pop_back(); }
  size_t size() const { return pending_.size(); }
  bool full() const { return pending_.size() >= capacity_; }

  // Flushes every output, then renames each flushed one; empties the batch.
  std::vector<Outcome> commit();

 private:
  struct Pending {
    std::unique_ptr<OutputFile> output;
    uint64_t finalSize;
  };

  size_t capacity_;
  FolderSync& folders_;
  std::vector<Pending> pending_;
};

#endif  // KELP_DRIVER_OUTPUT_COMMITBATCH_H_
