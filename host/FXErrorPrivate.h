// The payload of a failed CNyError in the stand-in host: the location and the
// Windows-style code the error factory was given.
#ifndef KELP_HOST_FXERRORPRIVATE_H_
#define KELP_HOST_FXERRORPRIVATE_H_

#include "host/FXCodeLocation.h"

class FXErrorPrivate {
 public:
  FXErrorPrivate(const FXCodeLocation& where, unsigned int win32Code)
      : location(where), code(win32Code) {}

  FXCodeLocation location;
  unsigned int code;
};

#endif  // KELP_HOST_FXERRORPRIVATE_H_
