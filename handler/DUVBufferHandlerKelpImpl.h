// The plug-in's buffer handler: places restored bytes at a running extent
// offset, in the caller's memory or through the caller's callback, passes the
// data of Windows items through a per-item stream filter, and merges Hyper-V
// extents sector by sector under the context's sector bitmap.
//
// Owns only its stream filter (shared ownership; the filter's deleter also
// keeps the storage of the filter's output, reused from one data buffer of the
// item to the next) and its scalar fields; the context, pipeline buffers,
// destination memory and bitmap belong to the host.
// Holds no lock: calls on one handler must not run concurrently.
//
// Hyper-V extent merges work on runs in chunks of one sector size from their
// start and are exact only when holes and data runs start and end on sector
// boundaries; bitmap/KelpBitMapInfo.h says what unaligned runs do. Both
// Hyper-V extent operations fail with code 22, placing nothing and keeping the
// extent offset, when the context has no bitmap, its sector size is 0, or a
// run would mark, test or clear a sector beyond the bitmap.
#ifndef KELP_HANDLER_DUVBUFFERHANDLERKELPIMPL_H_
#define KELP_HANDLER_DUVBUFFERHANDLERKELPIMPL_H_

#include <boost/shared_ptr.hpp>

#include "common/KelpExport.h"
#include "handler/DUVBufferHandlerDirectIOImpl.h"
#include "hostfilter/WinStreamRestoreFSDM.h"

class DUVBufferHandlerKelpImpl : public DUVBufferHandlerDirectIOImpl {
 public:
  DUVBufferHandlerKelpImpl();
  ~DUVBufferHandlerKelpImpl() override;

  KELP_API void setJobID(long long jobId) override;
  KELP_API CNyError setDestination(const char* destination) override;
  KELP_API CNyError OnBufferPlFsHdr(CXFileHeader* header) override;
  KELP_API CNyError OnBufferPlData(void* pipelineBuffer, unsigned int length) override;
  KELP_API CNyError OnBufferPlHole(void* pipelineBuffer) override;
  KELP_API CNyError OnBufferPlFsOptHdr(void* optionalHeader, unsigned int length) override;
  KELP_API CNyError OnError(const CNyError& error) override;
  KELP_API CNyError OnBufferPlFsEof(void* pipelineBuffer, unsigned int length) override;
  KELP_API virtual CNyError OnBufferPlHoleHyperVExtent(void* pipelineBuffer);
  KELP_API virtual CNyError OnBufferPlDataHyperVExtent(void* pipelineBuffer, unsigned int length);

  // Read-only views of the handler's state, for hosts' diagnostics and tests.
  long long getJobID() const { return jobId; }
  unsigned long long getExtentOffset() const { return extentOffset; }
  const boost::shared_ptr<WinStreamRestoreFSDM>& getStreamFilter() const { return streamFilter; }

 private:
  long long jobId;
  unsigned long long extentOffset;
  boost::shared_ptr<WinStreamRestoreFSDM> streamFilter;
};

#endif  // KELP_HANDLER_DUVBUFFERHANDLERKELPIMPL_H_
