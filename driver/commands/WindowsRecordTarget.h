// Where a stream's records besides $DATA go, for kelp-restore stream: on an
// ntfs-3g mount (found by TargetFileSystem, or asked for with --target ntfs)
// every record Windows keeps beside the data is placed on the temporary
// output before its rename; in a Samba share's folder (--target samba, never
// found by itself: a share is an ordinary folder) those Samba keeps, in its
// attributes (see SambaMetadataWriter); anywhere else (or with --target data)
// only the data is restored and the summary names the rest.
//
// Record to place, on ntfs-3g:
//   BACKUP_DATA (+ sparse blocks)  the file, holes kept (the command's session)
//   BACKUP_ALTERNATE_DATA (+ sparse blocks)
//       windows stream mode: TMP:NAME, holes kept
//       xattr stream mode: user.NAME, at most 65536 bytes
//   BACKUP_EA_DATA                 system.ntfs_ea
//   BACKUP_OBJECT_ID               system.ntfs_object_id
//   BACKUP_SECURITY_DATA           system.ntfs_acl
//   BACKUP_REPARSE_DATA            system.ntfs_reparse_data
//   BACKUP_LINK, BACKUP_PROPERTY_DATA, ids 10, 11   not restored, named
// Record to place, with --target samba:
//   BACKUP_DATA (+ sparse blocks)  the file, holes kept; a sparse file's
//                                  user.DOSATTRIB says so
//   BACKUP_ALTERNATE_DATA (+ sparse blocks)
//       user.DosStream.NAME:$DATA, at most 65535 bytes, holes written as zeros
//   BACKUP_EA_DATA                 user.NAME per EA
//   BACKUP_SECURITY_DATA           security.NTACL
//   BACKUP_OBJECT_ID, BACKUP_REPARSE_DATA and the others   not restored, named
// Each alternate stream is an item of its own, driven through the plug-in
// with the stream filter off (a RestoreSession writing into TMP:NAME, or into
// a memory file for an attribute), so the plug-in places every byte.
//
// Borrows the options, the plug-in, the report, the input and the plan.
// Errors: choose() and the before-rename step report one line themselves
// and return the exit status (the step returns false with an empty message).
// One thread.
#ifndef KELP_DRIVER_COMMANDS_WINDOWSRECORDTARGET_H_
#define KELP_DRIVER_COMMANDS_WINDOWSRECORDTARGET_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "driver/cli/JsonLine.h"
#include "driver/input/StreamRecordPlan.h"
#include "driver/output/OutputFile.h"
#include "driver/targets/TargetFileSystem.h"

struct DriverOptions;
class DriverReport;
class PluginLoader;
class SparseInput;

class WindowsRecordTarget {
 public:
  WindowsRecordTarget(const DriverOptions& options, const PluginLoader& plugin,
                      const DriverReport& report, SparseInput& input);

  // Decides the target from --target and the output's file system; 0 or
  // the exit status of the failure it reported.
  int choose();
  bool placesRecords() const { return ntfs_ || samba_; }
  // The longest alternate stream name the target takes.
  size_t maxStreamName() const;
  StreamRecordPlan& plan() { return plan_; }

  // After the walk: the plan's refusal, or a stream the target cannot hold;
  // 0 or the exit status of the failure it reported.
  int check();

  // The file's data is sparse: a Samba share records it in the attributes.
  void setSparseData(bool sparse) { sparseData_ = sparse; }

  // The step that places the records on the temporary output (nothing
  // where only the data goes).
  OutputFile::BeforeRename beforeRename();

  // "; not restored: ..." for the summary line (empty when nothing was
  // left out), and the JSON fields that say the same.
  std::string summary() const;
  JsonLine fields() const;

 private:
  bool placeRecords(const std::string& tempPath);
  int restoreStream(const std::string& tempPath, const StreamRecordPlan::AlternateStream& stream);
  std::vector<std::string> notRestored() const;

  const DriverOptions& options_;
  const PluginLoader& plugin_;
  const DriverReport& report_;
  SparseInput& input_;
  TargetFileSystem fileSystem_;
  bool ntfs_ = false;
  bool samba_ = false;
  bool sparseData_ = false;
  StreamRecordPlan plan_;
};

#endif  // KELP_DRIVER_COMMANDS_WINDOWSRECORDTARGET_H_
