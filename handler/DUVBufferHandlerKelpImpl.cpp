#include "DUVBufferHandlerKelpImpl.h"

DUVBufferHandlerKelpImpl::DUVBufferHandlerKelpImpl() : jobId(-1), extentOffset(0) {}

DUVBufferHandlerKelpImpl::~DUVBufferHandlerKelpImpl() = default;

void DUVBufferHandlerKelpImpl::setJobID(long long id) { jobId = id; }

CNyError DUVBufferHandlerKelpImpl::setDestination(const char* destination) {
  context->destination = destination;
  return CNyError::Success();
}

CNyError DUVBufferHandlerKelpImpl::OnBufferPlFsOptHdr(void*, unsigned int) {
  return CNyError::Success();
}

CNyError DUVBufferHandlerKelpImpl::OnError(const CNyError&) { return CNyError::Success(); }

// ---- Item header and stream filter selection ----

CNyError DUVBufferHandlerKelpImpl::OnBufferPlFsHdr(CXFileHeader*) { return CNyError::Success(); }

// ---- Data, hole and end-of-extent delivery ----

CNyError DUVBufferHandlerKelpImpl::OnBufferPlData(void*, unsigned int) {
  return CNyError::Success();
}

CNyError DUVBufferHandlerKelpImpl::OnBufferPlHole(void*) { return CNyError::Success(); }

CNyError DUVBufferHandlerKelpImpl::OnBufferPlFsEof(void*, unsigned int) {
  return CNyError::Success();
}

// ---- Hyper-V extent merge ----

CNyError DUVBufferHandlerKelpImpl::OnBufferPlHoleHyperVExtent(void*) {
  return CNyError::Success();
}

CNyError DUVBufferHandlerKelpImpl::OnBufferPlDataHyperVExtent(void*, unsigned int) {
  return CNyError::Success();
}
