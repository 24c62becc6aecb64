// The folders whose entries a set restore forces to disk once, at its end,
// instead of after every rename: each item's data is still forced to disk
// before its rename (CommitBatch, or DurableCommit for an item with records
// to place), and every later flush carries the earlier renames along on most
// file systems, so one folder flush per folder before exit 0 makes the whole
// set durable.
//
// Holds copies of the folder names. add() may be called from any thread (the
// workers of a set); syncAll() from one thread once the workers are done.
// Errors: syncAll() stops at the first folder that cannot be flushed and
// returns false with one line in error().
#ifndef KELP_DRIVER_OUTPUT_FOLDERSYNC_H_
#define KELP_DRIVER_OUTPUT_FOLDERSYNC_H_

#include <mutex>
#include <set>
#include <string>

class FolderSync {
 public:
  // A folder that received an entry (a rename, a new sub-folder).
  void add(const std::string& folder);
  bool syncAll();

  const std::string& error() const { return error_; }

 private:
  std::mutex lock_;
  std::set<std::string> folders_;
  std::string error_;
};

#endif  // KELP_DRIVER_OUTPUT_FOLDERSYNC_H_
