#include "driver/output/CommitBatch.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>

#include "driver/output/DurableCommit.h"
#include "driver/output/FolderSync.h"
#include "driver/output/OutputFile.h"

namespace {

// Local disk file systems whose syncfs writes back every file's data and
// commits their metadata before it returns, as fsync does file by file.
// Others (FUSE, SMB, NFS) may not pass syncfs on to where the data lives.
constexpr long kSyncfsFileSystems[] = {
    0xEF53,      // ext2, ext3, ext4
    0x58465342,  // XFS
    0x9123683E,  // Btrfs
    0xF2F52010,  // F2FS
};
// Before Linux 5.8, syncfs did not report writeback errors.
constexpr int kSyncfsErrorsSince[] = {5, 8};

bool kernelReportsSyncfsErrors() {
  static const bool reports = [] {
    struct utsname name;
    int major = 0, minor = 0;
    if (uname(&name) != 0 || sscanf(name.release, "%d.%d", &major, &minor) != 2) return false;
    return major > kSyncfsErrorsSince[0] ||
           (major == kSyncfsErrorsSince[0] && minor >= kSyncfsErrorsSince[1]);
  }();
  return reports;
}

// The file system of `fd`, when one syncfs can stand for its files' fsync.
bool syncfsCovers(int fd, fsid_t* id) {
  struct statfs fs;
  if (!kernelReportsSyncfsErrors() || fstatfs(fd, &fs) != 0) return false;
  const long type = static_cast<long>(fs.f_type);
  if (std::find(std::begin(kSyncfsFileSystems), std::end(kSyncfsFileSystems), type) ==
      std::end(kSyncfsFileSystems))
    return false;
  *id = fs.f_fsid;
  return true;
}

bool sameFileSystem(const fsid_t& a, const fsid_t& b) { return memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

CommitBatch::CommitBatch(size_t capacity, FolderSync& folders)
    : capacity_(std::min(std::max<size_t>(capacity, 1), kMaxOutputs)), folders_(folders) {
  pending_.reserve(capacity_);
}

CommitBatch::~CommitBatch() = default;

void CommitBatch::add(OutputFile&& output, uint64_t finalSize) {
  pending_.push_back({std::unique_ptr<OutputFile>(new OutputFile(std::move(output))), finalSize});
}

std::vector<CommitBatch::Outcome> CommitBatch::commit() {
  std::vector<Outcome> outcomes(pending_.size());
  // Outputs on a file system that syncfs flushes whole get one syncfs per
  // file system, through the descriptor opened first (it reports every
  // writeback error since it was opened, so those of the later outputs
  // too); the others an fsync each.
  std::vector<bool> flushed(pending_.size(), false);
  struct Synced {
    fsid_t id;
    int error;
  };
  std::vector<Synced> synced;
  for (size_t i = 0; i < pending_.size(); ++i) {
    const int fd = pending_[i].output->fd();
    fsid_t id;
    if (!syncfsCovers(fd, &id)) continue;
    auto same = [&](const Synced& s) { return sameFileSystem(s.id, id); };
    auto found = std::find_if(synced.begin(), synced.end(), same);
    if (found == synced.end()) {
      synced.push_back({id, syncfs(fd) == 0 ? 0 : errno});
      found = synced.end() - 1;
    }
    if (found->error == 0) {
      flushed[i] = true;
    } else {
      outcomes[i].error = pending_[i].output->path() +
                          ": cannot flush the output to disk (syncfs): " + strerror(found->error);
    }
  }
  // Every flush before the first rename: a crash in between leaves every
  // final path as it was.
  for (size_t i = 0; i < pending_.size(); ++i) {
    if (!outcomes[i].error.empty()) continue;
    if (!pending_[i].output->flush(pending_[i].finalSize, !flushed[i]))
      outcomes[i].error = pending_[i].output->error();
  }
  for (size_t i = 0; i < pending_.size(); ++i) {
    if (!outcomes[i].error.empty()) continue;
    OutputFile& output = *pending_[i].output;
    if (!output.publish()) {
      outcomes[i].error = output.error();
      continue;
    }
    outcomes[i].published = true;
    folders_.add(DurableCommit::folderOf(output.path()));
  }
  // The outputs not published remove their temporary files here.
  pending_.clear();
  return outcomes;
}
