// The result value of every handler operation.
//
// Code 0 with an empty payload is success; failures are built by the host's
// error factory (FXErrorUtil). Copies share the payload. The destructor belongs
// to the host library and is defined out of line there.
#ifndef KELP_HOST_CNYERROR_H_
#define KELP_HOST_CNYERROR_H_

#include <stdint.h>

#include <boost/shared_ptr.hpp>

#include "host/HostExport.h"

class FXErrorPrivate;

class HOST_API CNyError {
 public:
  CNyError() : code(0) {}
  CNyError(int32_t c, const boost::shared_ptr<FXErrorPrivate>& p) : code(c), payload(p) {}
  CNyError(const CNyError&) = default;
  CNyError& operator=(const CNyError&) = default;
  ~CNyError();

  static CNyError Success() { return CNyError(); }

  bool isSuccess() const { return code == 0; }

  int32_t code;
  boost::shared_ptr<FXErrorPrivate> payload;
};

#endif  // KELP_HOST_CNYERROR_H_
