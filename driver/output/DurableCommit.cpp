/*
 * Forces each added output's data to disk, closes it, then renames each over its final path,
 * collecting every distinct folder that received a rename. With sync set, those folders are either
 * handed to a deferred FolderSync or flushed here. Outputs are flushed and renamed in the order
 * add() was called, and the first failure ends run() with that output's or folder's message in
 * error_.
 */
#include "driver/output/DurableCommit.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "driver/output/FolderSync.h"
#include "driver/output/OutputFile.h"

void DurableCommit::add(OutputFile& output, uint64_t finalSize) {
  outputs_.push_back({&output, finalSize});
}

std::string DurableCommit::folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // The root needs its own case: for "/x" the slash is at 0, and substr(0, 0) would give an empty
  // name; "a/b" gives "a".
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool DurableCommit::syncFolder(const std::string& folder, int* error) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    *error = errno;
    return false;
  }
  const bool synced = fsync(fd) == 0 || errno == EINVAL;
  *error = synced ? 0 : errno;
  close(fd);
  return synced;
}

bool DurableCommit::run() {
  for (const Pending& pending : outputs_) {
    if (!pending.output->flush(pending.finalSize, sync_)) {
      error_ = pending.output->error();
      return false;
    }
  }
  std::vector<std::string> folders;
  for (const Pending& pending : outputs_) {
    if (!pending.output->publish()) {
      error_ = pending.output->error();
      return false;
    }
    const std::string folder = folderOf(pending.output->path());
    if (std::find(folders.begin(), folders.end(), folder) == folders.end())
      folders.push_back(folder);
  }
  // Without sync, no folder is flushed or handed on.
  if (!sync_) return true;
  if (deferred_ != nullptr) {
    for (const std::string& folder : folders) deferred_->add(folder);
    return true;
  }
  for (const std::string& folder : folders) {
    int error = 0;
    if (!syncFolder(folder, &error)) {
      error_ = folder +
               ": cannot flush the folder to disk after the rename (fsync): " + strerror(error) +
               "; the output is in place but may not survive a crash";
      return false;
    }
  }
  return true;
}
