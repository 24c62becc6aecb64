/*
 * Decides where a stream's non-data records go and places them. They go onto an ntfs-3g mount,
 * into a Samba share's attributes, or nowhere. choose() runs first and rebuilds the
 * StreamRecordPlan with the target's name limit. The plan, reached through plan(), is then filled,
 * and check() refuses what the target cannot hold. beforeRename() hands OutputFile a step that
 * restores each alternate stream through its own RestoreSession and then writes the remaining
 * metadata onto the temporary file. summary() and fields() name what was left out.
 */
#include "driver/commands/WindowsRecordTarget.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "common/BackupStreamFormat.h"
#include "driver/cli/DriverOptions.h"
#include "driver/cli/DriverReport.h"
#include "driver/input/SparseInput.h"
#include "driver/io/FileIo.h"
#include "driver/session/RestoreSession.h"
#include "driver/targets/NtfsMetadataWriter.h"
#include "driver/targets/SambaMetadataWriter.h"

namespace {

// A memory file, closed when it goes.
class MemoryFile {
 public:
  // On failure fd_ is -1. That only matters to restoreStream when the stream goes into an
  // attribute.
  MemoryFile() : fd_(memfd_create("kelp-stream", MFD_CLOEXEC)) {}
  ~MemoryFile() {
    if (fd_ >= 0) close(fd_);
  }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  int fd() const { return fd_; }
  // Lets the session open the memory file by path through procfs.
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  int fd_;
};

}  // namespace

// The plan starts with the Windows stream name limit and ntfs off. choose() replaces it once the
// target is known.
WindowsRecordTarget::WindowsRecordTarget(const DriverOptions& options, const PluginLoader& plugin,
                                         const DriverReport& report, SparseInput& input)
    : options_(options),
      plugin_(plugin),
      report_(report),
      input_(input),
      plan_(NtfsMetadataWriter::kMaxWindowsStreamName, false) {}

// Samba's limit comes first. The xattr limit applies only on ntfs-3g in xattr stream mode, and
// every other case, the data target included, gets the Windows limit.
size_t WindowsRecordTarget::maxStreamName() const {
  if (samba_) return SambaMetadataWriter::kMaxStreamName;
  return ntfs_ && fileSystem_.streamMode() == TargetFileSystem::StreamMode::kXattr
             ? NtfsMetadataWriter::kMaxXattrStreamName
             : NtfsMetadataWriter::kMaxWindowsStreamName;
}

// --target data returns before any detection, so ntfs_ and samba_ stay false and placesRecords()
// is false. Samba is taken only when asked for. Otherwise ntfs_ comes from the detected file
// system.
int WindowsRecordTarget::choose() {
  if (options_.target == DriverOptions::Target::kData) return 0;
  if (!fileSystem_.detect(options_.output)) return report_.fail(fileSystem_.error());
  if (options_.target == DriverOptions::Target::kSamba) {
    samba_ = true;
    // samba_ is set first because maxStreamName() reads it.
    plan_ = StreamRecordPlan(maxStreamName(), true);
    return 0;
  }
  ntfs_ = fileSystem_.kind() == TargetFileSystem::Kind::kNtfs3g;
  if (options_.target == DriverOptions::Target::kNtfs && !ntfs_) {
    return report_.fail(options_.output + ": --target ntfs needs the output on an ntfs-3g mount; " +
                        TargetFileSystem::folderOf(options_.output) + " is on " +
                        fileSystem_.typeName());
  }
  // ntfs_ was assigned above because maxStreamName() reads it. With the automatic target on
  // another file system, the plan is built with ntfs off.
  plan_ = StreamRecordPlan(maxStreamName(), ntfs_);
  return 0;
}

// Checks run in this order: the plan's own refusal, then Samba's refusal, then the per-stream size
// cap. The cap applies only to ntfs-3g in xattr stream mode. In Windows stream mode and with the
// data target, any stream size passes.
int WindowsRecordTarget::check() {
  if (plan_.failed()) return report_.fail(input_.path() + ": " + plan_.error());
  if (samba_) {
    const std::string refusal = SambaMetadataWriter::refusal(plan_);
    return refusal.empty() ? 0 : report_.fail(input_.path() + ": " + refusal);
  }
  if (!ntfs_ || fileSystem_.streamMode() != TargetFileSystem::StreamMode::kXattr) return 0;
  for (const StreamRecordPlan::AlternateStream& stream : plan_.streams()) {
    // The first stream over the cap stops the check.
    if (stream.size > NtfsMetadataWriter::kMaxXattrStreamBytes) {
      return report_.fail(
          input_.path() + ": the alternate stream '" + stream.name + "' (record at offset " +
          std::to_string(stream.offset) + ") holds " + std::to_string(stream.size) +
          " bytes; ntfs-3g's xattr stream " + "interface keeps at most " +
          std::to_string(NtfsMetadataWriter::kMaxXattrStreamBytes) + ": " + strerror(E2BIG));
    }
  }
  return 0;
}

OutputFile::BeforeRename WindowsRecordTarget::beforeRename() {
  if (!placesRecords()) return OutputFile::BeforeRename();
  // The step captures this, so the target must outlive the OutputFile that runs it. The error is
  // cleared because any failure has already been reported.
  return [this](const std::string& tempPath, std::string* error) {
    error->clear();
    return placeRecords(tempPath);
  };
}

// Alternate streams are restored first, and the first one that fails stops everything, so no
// metadata is written after it.
bool WindowsRecordTarget::placeRecords(const std::string& tempPath) {
  for (const StreamRecordPlan::AlternateStream& stream : plan_.streams())
    if (restoreStream(tempPath, stream) != 0) return false;
  if (samba_) {
    SambaMetadataWriter writer(tempPath, options_.output);
    if (writer.writeMetadata(plan_, sparseData_)) return true;
    report_.fail(writer.error());
    return false;
  }
  NtfsMetadataWriter writer(tempPath, options_.output);
  if (!writer.writeMetadata(plan_)) {
    report_.fail(writer.error());
    return false;
  }
  return true;
}

int WindowsRecordTarget::restoreStream(const std::string& tempPath,
                                       const StreamRecordPlan::AlternateStream& stream) {
  // Samba always keeps streams as attributes, and so does ntfs-3g in xattr stream mode. Otherwise
  // the session writes straight into TMP:NAME on the mount.
  const bool inAttribute =
      samba_ || fileSystem_.streamMode() == TargetFileSystem::StreamMode::kXattr;
  MemoryFile memory;
  if (inAttribute && memory.fd() < 0) {
    return report_.fail("cannot make a memory file for the alternate stream '" + stream.name +
                        "': " + strerror(errno));
  }
  // The session's messages name the stream as OUT:NAME.
  DriverOptions streamOptions = options_;
  // A copy of the options whose output reads OUT:NAME, used only for the session's messages.
  streamOptions.output = options_.output + ":" + stream.name;
  RestoreSession session(streamOptions, plugin_, report_, RestoreSession::deliveryFor(options_));
  const std::string path = inAttribute ? memory.path() : tempPath + ":" + stream.name;
  // Opened once here for a message that names the record when the target
  // refuses the stream.
  const int probe = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (probe < 0) {
    return report_.fail(options_.output + ": cannot keep the alternate stream '" + stream.name +
                        "' (record at offset " + std::to_string(stream.offset) +
                        "): " + strerror(errno));
  }
  // Closed at once. The session opens the path again itself.
  close(probe);
  // The session steps run in order: create, start, restore, check the extent, commit. The first
  // nonzero status is returned as it stands.
  if (int status = session.createOutputInPlace(path, stream.size)) return status;
  session.start(stream.size);
  // The driver has parsed the stream: the plug-in places the stream's
  // ranges and holes as they come, its filter off.
  RestoreSession::Item item(input_, stream.ranges, stream.size);
  item.dataType = options_.dataType;
  item.flags = kItemNoStreamFilterFlag;
  if (int status = session.restoreItem(item)) return status;
  if (int status = session.checkExtent(item)) return status;
  if (int status = session.commit(stream.size)) return status;
  // In Windows stream mode the bytes are already in TMP:NAME, so there is nothing to copy.
  if (!inAttribute) return 0;
  // The whole stream is read back from the memory file and written as one attribute value.
  std::string bytes(static_cast<size_t>(stream.size), '\0');
  IoResult read = preadAll(memory.fd(), &bytes[0], bytes.size(), 0);
  if (!read.complete()) {
    return report_.fail("cannot read back the alternate stream '" + stream.name +
                        "' from memory: " + strerror(read.error));
  }
  if (samba_) {
    SambaMetadataWriter writer(tempPath, options_.output);
    return writer.writeStreamAttribute(stream, bytes) ? 0 : report_.fail(writer.error());
  }
  NtfsMetadataWriter writer(tempPath, options_.output);
  if (!writer.writeStreamAttribute(stream, bytes)) return report_.fail(writer.error());
  return 0;
}

std::vector<std::string> WindowsRecordTarget::notRestored() const {
  // On ntfs-3g and with the data target, the plan names what was left out. A share also loses any
  // object id and reparse point.
  if (!samba_) return plan_.describe(ntfs_);
  // A share keeps no object id and no reparse point.
  std::vector<std::string> left;
  if (plan_.objectId().present) left.push_back("object id");
  if (plan_.reparse().present) left.push_back("reparse point");
  for (const std::string& other : plan_.describe(true)) left.push_back(other);
  return left;
}

std::string WindowsRecordTarget::summary() const {
  const std::vector<std::string> left = notRestored();
  if (left.empty()) return "";
  std::string text = "; not restored: ";
  // For example, {"object id", "reparse point"} gives "; not restored: object id, reparse point".
  for (size_t i = 0; i < left.size(); ++i) text += (i > 0 ? ", " : "") + left[i];
  return text;
}

JsonLine WindowsRecordTarget::fields() const {
  JsonLine line;
  // Samba is tested first, then the data target (ntfs_ false), then the ntfs-3g stream mode.
  line.addString("target", samba_   ? "samba share"
                           : !ntfs_ ? "data"
                           : fileSystem_.streamMode() == TargetFileSystem::StreamMode::kXattr
                               ? "ntfs-3g xattr streams"
                               : "ntfs-3g windows streams");
  line.addStrings("not_restored", notRestored());
  return line;
}
