/*
 * Builds failure results that record their code and reporting location.
 */
#include "host/FXErrorUtil.h"

#include <boost/make_shared.hpp>

#include "host/FXErrorPrivate.h"

CNyError FXErrorUtil::ErrorWin32(const FXCodeLocation& location, unsigned int code) {
  // The unsigned code becomes the signed result code, so a code above 2^31-1 reads negative in
  // CNyError::code, while the payload keeps the unsigned value.
  return CNyError(static_cast<int32_t>(code), boost::make_shared<FXErrorPrivate>(location, code));
}
