// The host's stream filter for one Windows item: reduces the item's Windows
// backup stream, fed buffer by buffer in stream order, to its $DATA bytes,
// using a private copy of the plug-in's WindowsKelpDataRestore parser.
//
// One object serves one item and carries parse state between buffers. It has
// no user-provided default constructor, so `new WinStreamRestoreFSDM()`
// zero-fills the object before the members are constructed. Not thread-safe:
// one caller at a time.
#ifndef KELP_HOSTFILTER_WINSTREAMRESTOREFSDM_H_
#define KELP_HOSTFILTER_WINSTREAMRESTOREFSDM_H_

#include <vector>

#include "host/HostExport.h"
#include "hostfilter/WinStreamRestore.h"
#include "streamparse/WindowsKelpDataRestore.h"

class HOST_API WinStreamRestoreFSDM : public WinStreamRestore {
 public:
  ~WinStreamRestoreFSDM() override;

  // Takes the payload of one data buffer. Returns 0 and leaves in `out`
  // exactly the bytes to place for it (possibly none), or returns a nonzero
  // value on failure, leaving `out` untouched. Throws std::bad_alloc when the
  // output cannot be allocated.
  int getBackupData(const char* data, unsigned int length, std::vector<char>& out);

 private:
  WindowsKelpDataRestore parser_;
};

#endif  // KELP_HOSTFILTER_WINSTREAMRESTOREFSDM_H_
