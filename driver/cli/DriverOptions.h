// The command line of kelp-restore, parsed and checked.
//
//   kelp-restore file IN -o OUT
//   kelp-restore file IN... -o DIR [-j N]
//   kelp-restore stream IN|- -o OUT [--data-type N] [--target auto|ntfs|samba|data]
//   kelp-restore stream IN... -o DIR [-j N] [--data-type N] [--target auto|ntfs|samba|data]
//   kelp-restore stream --list IN
//   kelp-restore merge NEWEST [OLDER...] -o OUT [--sector-size 512|4096]
//   kelp-restore --version [--plugin PATH]
//   common: --buffer-size N, --callback, --plugin PATH, --log-level N, --quiet,
//           --json, --no-sync
//
// A plain value type. parse() returns false with a message in `error` for
// anything it cannot accept; it checks each command's own limits too (for
// example merge's sector size), but not the files.
#ifndef KELP_DRIVER_CLI_DRIVEROPTIONS_H_
#define KELP_DRIVER_CLI_DRIVEROPTIONS_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

struct DriverOptions {
  enum class Command { kFile, kStream, kStreamList, kMerge };
  // Where stream puts the records besides $DATA: on an ntfs-3g mount when
  // the output is on one (auto), there or fail (ntfs), in a Samba share's
  // attributes (samba, only when asked for), nowhere (data).
  enum class Target { kAuto, kNtfs, kSamba, kData };

  static constexpr size_t kDefaultBufferSize = size_t{1} << 20;
  static constexpr size_t kMaxBufferSize = size_t{1} << 30;
  static constexpr int32_t kDefaultStreamDataType = 2;
  static constexpr uint64_t kDefaultSectorSize = 512;
  // The most workers -j may ask for.
  static constexpr unsigned kMaxJobs = 256;
  // The input name that stands for standard input (stream only).
  static constexpr const char* kStdinName = "-";

  Command command = Command::kFile;
  std::vector<std::string> inputs;
  std::string output;
  size_t bufferSize = kDefaultBufferSize;
  bool callback = false;
  std::string pluginPath;  // empty: the plug-in beside the program
  int logLevel = 0;
  bool quiet = false;
  bool json = false;  // results as JSON lines on stdout
  // Force OUT's data and its folder to disk before exit 0 (off: --no-sync).
  bool sync = true;
  bool version = false;  // print the versions and stop; no command
  int32_t dataType = kDefaultStreamDataType;
  uint64_t sectorSize = kDefaultSectorSize;
  Target target = Target::kAuto;
  // Whether --sector-size chose it; otherwise merge may take the larger
  // size where every hole aligns to it.
  bool sectorSizeGiven = false;
  // Workers of a set restore (-j); 0: one per processor.
  unsigned jobs = 0;
  std::string error;

  bool parse(int argc, const char* const* argv);
  static const char* usage();
};

#endif  // KELP_DRIVER_CLI_DRIVEROPTIONS_H_
