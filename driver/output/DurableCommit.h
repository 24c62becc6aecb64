// Puts finished outputs in place so that a crash or a power cut leaves each
// final path either as it was or holding the whole new file:
//
//   1. flush: each output gets its final size, its data is forced to disk
//      (fsync of the temporary file) and it is closed;
//   2. publish: each output is renamed over its final path;
//   3. each folder that received a rename is forced to disk once (fsync of
//      the folder opened with O_DIRECTORY), so the renames last too.
//
// All outputs are flushed before the first is renamed, so a set of outputs
// costs one round of flushes, and a failure in step 1 leaves every final
// path untouched. Without `sync` steps 1 and 3 skip the fsync calls (what cp
// and qemu-img do): the data reaches the disk when the kernel writes it back.
//
// Borrows the outputs, which must live until run() returns. Errors: run()
// stops at the first failure and returns false with one line in error(); a
// failure in step 3 comes after the renames, and its line says the output is
// in place. One thread.
#ifndef KELP_DRIVER_OUTPUT_DURABLECOMMIT_H_
#define KELP_DRIVER_OUTPUT_DURABLECOMMIT_H_

#include <stdint.h>

#include <string>
#include <vector>

class FolderSync;
class OutputFile;

class DurableCommit {
 public:
  explicit DurableCommit(bool sync) : sync_(sync) {}

  // An output to finish at `finalSize` bytes.
  void add(OutputFile& output, uint64_t finalSize);
  // Step 3 hands its folders to `folders` (borrowed; a set restore flushes
  // them once at its end) instead of flushing them here.
  void deferFolders(FolderSync* folders) { deferred_ = folders; }
  bool run();

  // The folder of `path` as open(2) takes it: "." for a bare name.
  static std::string folderOf(const std::string& path);
  // Forces the folder's entries to disk; false with the errno value in
  // `error`. A file system that cannot sync a folder (EINVAL) counts as done.
  static bool syncFolder(const std::string& folder, int* error);

  const std::string& error() const { return error_; }

 private:
  struct Pending {
    OutputFile* output;
    uint64_t finalSize;
  };

  bool sync_;
  FolderSync* deferred_ = nullptr;
  std::vector<Pending> outputs_;
  std::string error_;
};

#endif  // KELP_DRIVER_OUTPUT_DURABLECOMMIT_H_
