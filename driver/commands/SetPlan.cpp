#include "driver/commands/SetPlan.h"

#include <dirent.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "driver/cli/DriverOptions.h"

namespace {

// The suffix of a Windows backup stream's file name, dropped from its output.
constexpr const char* kStreamSuffix = ".bws";
constexpr mode_t kFolderMode = 0777;

bool isFolder(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The last component of a path, trailing slashes ignored.
std::string fileName(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A stream's output name: its file name without .bws, unless nothing is left.
std::string outputName(const std::string& name, bool stream) {
  const size_t suffix = strlen(kStreamSuffix);
  if (stream && name.size() > suffix &&
      name.compare(name.size() - suffix, suffix, kStreamSuffix) == 0)
    return name.substr(0, name.size() - suffix);
  return name;
}

std::string joined(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

const char* kindOf(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
}

}  // namespace

bool SetPlan::wanted(const DriverOptions& options) {
  if (options.command != DriverOptions::Command::kFile &&
      options.command != DriverOptions::Command::kStream)
    return false;
  if (options.inputs.size() > 1 || isFolder(options.output)) return true;
  return options.inputs.size() == 1 && options.inputs[0] != DriverOptions::kStdinName &&
         isFolder(options.inputs[0]);
}

bool SetPlan::build(const DriverOptions& options) {
  root_ = options.output;
  const bool stream = options.command == DriverOptions::Command::kStream;
  for (const std::string& input : options.inputs) {
    if (isFolder(input)) {
      if (!walk(input, "", stream)) return false;
      continue;
    }
    // A named input that is missing or not a file fails as its item, with
    // the command's own message.
    struct stat st;
    const uint64_t size = stat(input.c_str(), &st) == 0 && S_ISREG(st.st_mode)
                              ? static_cast<uint64_t>(st.st_size)
                              : 0;
    items_.push_back({input, joined(root_, outputName(fileName(input), stream)), size, ""});
  }
  // Two items with one output would overwrite each other; a folder in the
  // way of an item would fail it late.
  std::map<std::string, std::string> claimed;
  for (const std::string& folder : folders_) claimed.emplace(joined(root_, folder), "");
  for (const Item& item : items_) {
    auto [at, fresh] = claimed.emplace(item.output, item.input);
    if (fresh) continue;
    error_ = at->second.empty()
                 ? item.input + " restores to " + item.output + ", a folder the set creates"
                 : at->second + " and " + item.input + " both restore to " + item.output;
    return false;
  }
  return true;
}

bool SetPlan::walk(const std::string& from, const std::string& relative, bool stream) {
  DIR* dir = opendir(from.c_str());
  if (dir == nullptr) {
    error_ = from + ": cannot read the folder: " + strerror(errno);
    return false;
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
    errno = 0;
  }
  const int readError = errno;
  closedir(dir);
  if (readError != 0) {
    error_ = from + ": cannot read the folder: " + strerror(readError);
    return false;
  }
  // In name order, so a set restores (and reports) the same way each time.
  std::sort(names.begin(), names.end());
  if (!relative.empty()) folders_.push_back(relative);
  for (const std::string& name : names) {
    const std::string path = joined(from, name);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
      error_ = path + ": cannot stat: " + strerror(errno);
      return false;
    }
    if (S_ISDIR(st.st_mode)) {
      if (!walk(path, joined(relative, name), stream)) return false;
    } else {
      const std::string output = joined(root_, joined(relative, outputName(name, stream)));
      std::string refusal;
      if (!S_ISREG(st.st_mode))
        refusal = std::string("input is ") + kindOf(st.st_mode) + ", not restored";
      items_.push_back(
          {path, output, S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0, refusal});
    }
  }
  return true;
}

bool SetPlan::createFolders() {
  std::vector<std::string> paths;
  // DIR and its missing parents first, then the walked tree.
  for (size_t slash = root_.find('/', 1); slash != std::string::npos;
       slash = root_.find('/', slash + 1))
    paths.push_back(root_.substr(0, slash));
  paths.push_back(root_);
  for (const std::string& folder : folders_) paths.push_back(joined(root_, folder));
  for (const std::string& path : paths) {
    if (mkdir(path.c_str(), kFolderMode) == 0) {
      created_.push_back(path);
      continue;
    }
    if (errno == EEXIST && isFolder(path)) continue;
    error_ = path + ": cannot create the folder: " + strerror(errno == EEXIST ? ENOTDIR : errno);
    return false;
  }
  return true;
}
