/*
 * Classifies the file system under an output's folder. detect() runs statfs on the folder and
 * stops at "other" unless the mount is FUSE. It then probes two attributes only ntfs-3g answers,
 * to tell ntfs-3g from other FUSE mounts and to pick its stream mode. typeName() uses the folder_
 * that a successful detect() stored: it resolves that folder and reads the mount table, where
 * mountTypeOf picks the deepest mount point that holds it.
 */
#include "driver/targets/TargetFileSystem.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/statfs.h>
#include <sys/xattr.h>

#include <fstream>
#include <sstream>

namespace {

constexpr long kFuseSuperMagic = 0x65735546;
// Attributes only ntfs-3g answers: every file's NTFS attributes, and the
// list of alternate streams in its windows stream mode.
constexpr const char* kNtfsAttribName = "system.ntfs_attrib";
constexpr const char* kStreamListName = "ntfs.streams.list";
constexpr const char* kMountInfoPath = "/proc/self/mountinfo";

// mountinfo escapes space, tab, newline and backslash as \ooo.
std::string unescape(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string digits = field.substr(i + 1, 3);
      if (digits.size() == 3 && digits.find_first_not_of("01234567") == std::string::npos) {
        out += static_cast<char>(strtol(digits.c_str(), nullptr, 8));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

// "/mnt/a" holds "/mnt/a" and "/mnt/a/b" but not "/mnt/ab"; the root holds every path.
bool holds(const std::string& mountPoint, const std::string& path) {
  if (mountPoint == "/") return true;
  return path.compare(0, mountPoint.size(), mountPoint) == 0 &&
         (path.size() == mountPoint.size() || path[mountPoint.size()] == '/');
}

}  // namespace

// "a/b" gives "a", "/x" gives "/", and "x" gives ".".
std::string TargetFileSystem::folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string TargetFileSystem::mountTypeOf(const std::string& mountinfo, const std::string& path) {
  std::istringstream lines(mountinfo);
  std::string line;
  std::string best;
  size_t bestLength = 0;
  bool found = false;
  while (std::getline(lines, line)) {
    // id parent major:minor root mount-point options [optional...] - type source super
    std::istringstream fields(line);
    std::string id, parent, device, root, mountPoint, options, field, type;
    if (!(fields >> id >> parent >> device >> root >> mountPoint >> options)) continue;
    // Optional fields vary in number, so they are skipped up to the "-" separator.
    while (fields >> field && field != "-") {
    }
    // A line with no separator or no type after it is skipped.
    if (field != "-" || !(fields >> type)) continue;
    mountPoint = unescape(mountPoint);
    if (!holds(mountPoint, path)) continue;
    // The longer mount point wins: for "/home/u/f", "/home" (5 bytes) replaces "/" (1 byte).
    if (!found || mountPoint.size() >= bestLength) {
      best = type;
      bestLength = mountPoint.size();
      found = true;
    }
  }
  return best;
}

std::string TargetFileSystem::typeName() const {
  char resolved[PATH_MAX];
  std::ifstream file(kMountInfoPath);
  std::stringstream text;
  text << file.rdbuf();
  std::string type;
  // realpath turns "." or a path through symbolic links into the absolute form mountTypeOf
  // compares against. If it fails, the type stays empty and the generic phrase is returned.
  if (realpath(folder_.c_str(), resolved) != nullptr) type = mountTypeOf(text.str(), resolved);
  return type.empty() ? "an unknown file system" : type;
}

bool TargetFileSystem::detect(const std::string& outputPath) {
  const std::string folder = folderOf(outputPath);
  struct statfs fs;
  if (statfs(folder.c_str(), &fs) != 0) {
    error_ = folder + ": cannot examine the output's folder: " + strerror(errno);
    return false;
  }
  folder_ = folder;
  // Kind and mode are reset before probing, so calling detect() again on another folder does not
  // keep an earlier ntfs-3g result.
  kind_ = Kind::kOther;
  streamMode_ = StreamMode::kNone;
  if (static_cast<long>(fs.f_type) != kFuseSuperMagic) return true;
  char value[64];
  // A FUSE mount that does not answer system.ntfs_attrib stays kOther.
  if (getxattr(folder.c_str(), kNtfsAttribName, value, sizeof value) < 0) return true;
  kind_ = Kind::kNtfs3g;
  // A size of 0 asks only for the value's length; failure means the stream list is absent, which
  // selects the xattr mode.
  streamMode_ = getxattr(folder.c_str(), kStreamListName, nullptr, 0) < 0 ? StreamMode::kXattr
                                                                          : StreamMode::kWindows;
  return true;
}
