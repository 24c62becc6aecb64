// The file system an output lands on, as far as restoring a Windows backup
// stream cares: an ntfs-3g mount, which takes every record Windows keeps
// beside a file's data, in one of its two stream modes, or anything else,
// which keeps the data alone.
//
// detect() looks at the output's folder: a FUSE file system (statfs) that
// answers system.ntfs_attrib is ntfs-3g; one that also answers
// ntfs.streams.list runs with streams_interface=windows (alternate streams
// are FILE:NAME), otherwise with streams_interface=xattr (user.NAME). The
// type /proc/self/mountinfo gives the mount is read only when a message
// asks for it: a set restore detects once per item.
//
// A value type. Errors: detect() returns false with a message when the
// folder cannot be examined. Any thread.
#ifndef KELP_DRIVER_TARGETS_TARGETFILESYSTEM_H_
#define KELP_DRIVER_TARGETS_TARGETFILESYSTEM_H_

#include <string>

class TargetFileSystem {
 public:
  enum class Kind { kOther, kNtfs3g };
  enum class StreamMode { kNone, kWindows, kXattr };

  // Examines the folder `outputPath` goes into.
  bool detect(const std::string& outputPath);

  Kind kind() const { return kind_; }
  StreamMode streamMode() const { return streamMode_; }
  // "ext4", "tmpfs", "fuse": the type of the mount the folder lies on,
  // read from /proc/self/mountinfo now.
  std::string typeName() const;
  const std::string& error() const { return error_; }

  // The folder a path's file goes into: "." for a bare name.
  static std::string folderOf(const std::string& path);
  // The type of the mount `path` (absolute, resolved) lies on, from the
  // text of a mountinfo file: the longest mount point that holds it, the
  // last one mounted when several share it; empty when none does.
  static std::string mountTypeOf(const std::string& mountinfo, const std::string& path);

 private:
  Kind kind_ = Kind::kOther;
  StreamMode streamMode_ = StreamMode::kNone;
  std::string folder_;
  std::string error_;
};

#endif  // KELP_DRIVER_TARGETS_TARGETFILESYSTEM_H_
