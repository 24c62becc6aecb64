// Base class of the host's per-item stream filters. The plug-in only ever
// default-constructs a derived filter and destroys it through the virtual
// destructor.
#ifndef KELP_HOSTFILTER_WINSTREAMRESTORE_H_
#define KELP_HOSTFILTER_WINSTREAMRESTORE_H_

#include "host/HostExport.h"

class HOST_API WinStreamRestore {
 public:
  WinStreamRestore();
  virtual ~WinStreamRestore();
  WinStreamRestore(const WinStreamRestore&) = delete;
  WinStreamRestore& operator=(const WinStreamRestore&) = delete;
};

#endif  // KELP_HOSTFILTER_WINSTREAMRESTORE_H_
