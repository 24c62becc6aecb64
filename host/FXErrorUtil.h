// The host's error factory. ErrorWin32 builds a failure whose code is the
// given Windows-style code and whose payload holds the reporting location.
#ifndef KELP_HOST_FXERRORUTIL_H_
#define KELP_HOST_FXERRORUTIL_H_

#include "host/CNyError.h"
#include "host/FXCodeLocation.h"
#include "host/HostExport.h"

class HOST_API FXErrorUtil {
 public:
  static CNyError ErrorWin32(const FXCodeLocation& location, unsigned int code);
};

#endif  // KELP_HOST_FXERRORUTIL_H_
