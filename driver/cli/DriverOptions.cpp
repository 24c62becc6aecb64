/*
 * Turns kelp-restore's argument vector into DriverOptions in two phases: a loop reads each option
 * and word into fields, then checks after the loop tie every option to its command and count the
 * inputs. Two helpers parse byte counts with binary suffixes and bounded signed integers. parse
 * stops at the first problem and leaves its message in error, so fields set before that point stay
 * set. usage returns the help text the driver prints.
 */
#include "driver/cli/DriverOptions.h"

#include <errno.h>
#include <stdlib.h>

namespace {

// The only sizes --sector-size accepts; the text goes through parseCount, so "4K" matches 4096 as
// well.
constexpr uint64_t kSectorSizes[] = {512, 4096};
// Each suffix step multiplies by 2^10: K shifts by 10, M by 20, G by 30.
constexpr int kBinaryUnitShift = 10;

// A decimal count with an optional K, M or G (binary) suffix.
bool parseCount(const std::string& text, uint64_t& value) {
  // A leading minus is refused here because strtoull accepts one and negates, so "-1" would
  // otherwise become the largest value.
  if (text.empty() || text[0] == '-') return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long number = strtoull(text.c_str(), &end, 10);
  // end at the start means no digits were read; errno catches a number too large for unsigned long
  // long.
  if (errno != 0 || end == text.c_str()) return false;
  // Whatever follows the digits must be exactly one of the six suffix spellings, case included, so
  // "1k" and "1 M" fail.
  std::string suffix(end);
  int shift = 0;
  if (suffix == "K" || suffix == "KiB")
    shift = kBinaryUnitShift;
  else if (suffix == "M" || suffix == "MiB")
    shift = 2 * kBinaryUnitShift;
  else if (suffix == "G" || suffix == "GiB")
    shift = 3 * kBinaryUnitShift;
  else if (!suffix.empty())
    return false;
  // Refuses a shift that would drop high bits: for G (shift 30) the largest number allowed is 2^34
  // - 1.
  if (shift > 0 && number > (~0ULL >> shift)) return false;
  value = number << shift;
  return true;
}

// Succeeds only when the whole text is one decimal number within [low, high]; empty text and
// trailing characters fail, and value is written even on failure.
bool parseInt(const std::string& text, long long low, long long high, long long& value) {
  char* end = nullptr;
  errno = 0;
  value = strtoll(text.c_str(), &end, 10);
  return errno == 0 && !text.empty() && *end == '\0' && value >= low && value <= high;
}

}  // namespace

const char* DriverOptions::usage() {
  return "usage:\n"
         "  kelp-restore file IN -o OUT                 restore a file, holes as holes\n"
         "  kelp-restore stream IN -o OUT [--data-type N] [--target auto|ntfs|samba|data]\n"
         "                                             restore the $DATA of a Windows backup "
         "stream\n"
         "                                             (IN may be - for standard input)\n"
         "  kelp-restore file IN... -o DIR [-j N]\n"
         "  kelp-restore stream IN... -o DIR [-j N] [--data-type N] [--target T]\n"
         "                                             restore a set: each file (folders "
         "walked)\n"
         "                                             to DIR/NAME, N in parallel\n"
         "  kelp-restore stream --list IN              list the records of a Windows backup "
         "stream\n"
         "  kelp-restore merge NEWEST [OLDER...] -o OUT [--sector-size 512|4096]\n"
         "                                             merge a chain of Hyper-V extents\n"
         "  kelp-restore --version [--plugin PATH]     the driver's version and the plug-in's "
         "build record\n"
         "  kelp-restore --help                        this text\n"
         "options:\n"
         "  --buffer-size N   payload bytes per pipeline buffer (default 1M; K, M, G suffixes)\n"
         "  --callback        callback delivery instead of memory delivery (file, stream)\n"
         "  --plugin PATH     the plug-in to load (default: libKelpDirectIO.so installed with "
         "kelp-restore)\n"
         "  --log-level N     level of the host logger (default 0)\n"
         "  --quiet           no progress bar and no summary line\n"
         "  -j, --jobs N      workers of a set restore (default: one per processor)\n"
         "  --json            records (--list), the result and errors as JSON lines on stdout\n"
         "  --target T        stream: where records besides $DATA go: auto (onto an ntfs-3g\n"
         "                    mount when OUT is on one), ntfs (there or fail), samba (in the\n"
         "                    attributes a Samba share reads; never chosen by auto),\n"
         "                    data (nowhere)\n"
         "  --no-sync         do not force OUT's data and folder to disk before exit 0 (as cp\n"
         "                    and qemu-img do not); faster, but a crash may lose the restore\n"
         "exit status: 0 success, 1 the restore (or listing) failed, 2 usage error\n";
}

bool DriverOptions::parse(int argc, const char* const* argv) {
  std::string name;
  bool list = false;
  bool sawDataType = false;
  bool sawTarget = false;
  bool sawJobs = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes the next argument as this option's value and advances i past it, whatever it looks
    // like, so "-o --quiet" names the output "--quiet".
    auto value = [&](std::string& to) {
      if (i + 1 >= argc) {
        error = arg + " needs a value";
        return false;
      }
      to = argv[++i];
      return true;
    };
    std::string text;
    if (arg == "-o" || arg == "--output") {
      if (!value(output)) return false;
    } else if (arg == "--buffer-size") {
      uint64_t size = 0;
      if (!value(text)) return false;
      // From 1 byte to 1 GiB; for example "1M" gives 1048576.
      if (!parseCount(text, size) || size == 0 || size > kMaxBufferSize) {
        error = "--buffer-size must be a byte count from 1 to 1G, not '" + text + "'";
        return false;
      }
      bufferSize = static_cast<size_t>(size);
    } else if (arg == "--callback") {
      callback = true;
    } else if (arg == "--plugin") {
      if (!value(pluginPath)) return false;
    } else if (arg == "--log-level") {
      long long level = 0;
      if (!value(text)) return false;
      if (!parseInt(text, -1, 1000, level)) {
        error = "--log-level must be a number from -1 up, not '" + text + "'";
        return false;
      }
      logLevel = static_cast<int>(level);
    } else if (arg == "--quiet" || arg == "-q") {
      quiet = true;
    } else if (arg == "-j" || arg == "--jobs") {
      long long count = 0;
      if (!value(text)) return false;
      if (!parseInt(text, 1, kMaxJobs, count)) {
        error = arg + " must be a number from 1 to " + std::to_string(kMaxJobs) + ", not '" + text +
                "'";
        return false;
      }
      jobs = static_cast<unsigned>(count);
      sawJobs = true;
    } else if (arg == "--json") {
      json = true;
    } else if (arg == "--no-sync") {
      sync = false;
    } else if (arg == "--version") {
      version = true;
    } else if (arg == "--list") {
      list = true;
    } else if (arg == "--data-type") {
      long long type = 0;
      if (!value(text)) return false;
      if (!parseInt(text, INT32_MIN, INT32_MAX, type)) {
        error = "--data-type must be a 32-bit number, not '" + text + "'";
        return false;
      }
      dataType = static_cast<int32_t>(type);
      sawDataType = true;
    } else if (arg == "--target") {
      if (!value(text)) return false;
      if (text == "auto") {
        target = Target::kAuto;
      } else if (text == "ntfs") {
        target = Target::kNtfs;
      } else if (text == "samba") {
        target = Target::kSamba;
      } else if (text == "data") {
        target = Target::kData;
      } else {
        error = "--target must be auto, ntfs, samba or data, not '" + text + "'";
        return false;
      }
      sawTarget = true;
    } else if (arg == "--sector-size") {
      uint64_t size = 0;
      if (!value(text)) return false;
      bool known = false;
      // Once a size matches, || skips further parses, so size keeps it: "512" matches on the first
      // pass; "4096" fails against 512 and then matches on the second.
      for (uint64_t s : kSectorSizes) known = known || (parseCount(text, size) && size == s);
      if (!known) {
        error = "--sector-size must be 512 or 4096, not '" + text + "'";
        return false;
      }
      sectorSize = size;
      sectorSizeGiven = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      error = "unknown option " + arg;
      return false;
    } else if (name.empty()) {
      // Words may sit anywhere among the options; the first becomes the command and the rest are
      // inputs in order.
      name = arg;  // the first word that is not an option
    } else {
      inputs.push_back(arg);
    }
  }

  if (version) {
    // With --version no command, input, output, --json or --list may appear; the command checks
    // below are skipped.
    if (!name.empty() || !inputs.empty() || !output.empty() || json || list) {
      error = "--version takes no command, input, output or other option but --plugin";
      return false;
    }
    return true;
  }
  if (name.empty()) {
    error = "no command given";
    return false;
  }
  if (name == "file") {
    command = Command::kFile;
  } else if (name == "stream") {
    command = list ? Command::kStreamList : Command::kStream;
  } else if (name == "merge") {
    command = Command::kMerge;
  } else {
    error = "unknown command '" + name + "'";
    return false;
  }
  // command is kStreamList only when list is set, so this fails exactly when --list comes with
  // file or merge.
  if (list && command != Command::kStreamList) {
    error = "--list belongs to the stream command";
    return false;
  }
  if (sawDataType && command != Command::kStream) {
    error = "--data-type belongs to the stream command";
    return false;
  }
  // This also refuses --target together with --list, because that command is kStreamList, not
  // kStream.
  if (sawTarget && command != Command::kStream) {
    error = "--target belongs to the stream command (without --list)";
    return false;
  }
  if (sectorSizeGiven && command != Command::kMerge) {
    error = "--sector-size belongs to the merge command";
    return false;
  }
  // file and stream take a set of inputs; --list reads one stream.
  bool many = command != Command::kStreamList;
  // For example "stream --list a b" fails here, as does any command with no input words.
  if (inputs.empty() || (!many && inputs.size() > 1)) {
    error = many ? name + " needs at least one input" : name + " needs exactly one input";
    return false;
  }
  // Refused for merge and for stream --list.
  if (sawJobs && command != Command::kFile && command != Command::kStream) {
    error = "-j belongs to the file and stream commands";
    return false;
  }
  for (const std::string& input : inputs) {
    // Standard input is refused for stream --list as well as for file and merge, and for any
    // stream with more than one input.
    if (input == kStdinName && (command != Command::kStream || inputs.size() > 1)) {
      error = "standard input (-) is read only by stream, as its one input";
      return false;
    }
  }
  // A listing writes nothing, so it returns before the output check that every other command
  // needs.
  if (command == Command::kStreamList) {
    if (!output.empty()) {
      error = "stream --list writes no output; drop -o";
      return false;
    }
    return true;
  }
  if (output.empty()) {
    error = name + " needs an output: -o OUT";
    return false;
  }
  if (command == Command::kMerge) {
    // Hyper-V mode writes into memory through the sector bitmap.
    if (callback) {
      error =
          "merge places bytes through the sector bitmap into memory; --callback is not available";
      return false;
    }
    // Each data chunk is tested and filled by the sector its first byte lies
    // in, so buffers must start and end on sector boundaries.
    if (bufferSize % sectorSize != 0) {
      error = "merge needs a --buffer-size that is a multiple of the sector size (" +
              std::to_string(sectorSize) + ")";
      return false;
    }
  }
  return true;
}
