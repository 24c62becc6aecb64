// What a set restore will do, decided before anything is written: each input
// file and the path it restores to, and the folders to create.
//
// The rule that makes a set: more than one input, an input that is a folder,
// or -o naming an existing folder. One input that is not a folder, restored
// to a path that is not a folder, keeps the single form (`file IN -o OUT`).
// In a set each input file restores to DIR/NAME, NAME its file name (stream:
// without a .bws suffix); a folder is walked and its tree, empty sub-folders
// too, is kept under DIR (DIR takes the folder's contents, as `cp -r F/.
// DIR` would). Walked entries that are neither files nor folders (symbolic
// links, devices, sockets) are items that fail: nothing is skipped silently.
// Two inputs that restore to the same path, or a file and a folder with one
// path, are an error.
//
// A value type; build() and createFolders() return false with a message in
// error(). One thread.
#ifndef KELP_DRIVER_COMMANDS_SETPLAN_H_
#define KELP_DRIVER_COMMANDS_SETPLAN_H_

#include <stdint.h>

#include <string>
#include <vector>

struct DriverOptions;

class SetPlan {
 public:
  struct Item {
    std::string input;
    std::string output;
    uint64_t size;  // input bytes, for the progress
    // Why a walked entry cannot be restored; empty for a file.
    std::string refusal;
  };

  // Whether `options` (file or stream) ask for a set rather than one
  // restore: see the rule above.
  static bool wanted(const DriverOptions& options);

  // Walks the inputs and names every output; fails on a folder that cannot
  // be read and on two items (or an item and a folder) with one output.
  bool build(const DriverOptions& options);
  // Creates DIR and every walked sub-folder (existing ones are kept).
  bool createFolders();

  const std::vector<Item>& items() const { return items_; }
  // The folders createFolders() made (not those that existed), parents
  // first: their entries in their parents are new too.
  const std::vector<std::string>& createdFolders() const { return created_; }
  const std::string& error() const { return error_; }

 private:
  // Adds the tree of folder `from` (path relative to DIR: `relative`).
  bool walk(const std::string& from, const std::string& relative, bool stream);

  std::string root_;
  std::vector<Item> items_;
  std::vector<std::string> folders_;  // relative to root_, parents first
  std::vector<std::string> created_;
  std::string error_;
};

#endif  // KELP_DRIVER_COMMANDS_SETPLAN_H_
