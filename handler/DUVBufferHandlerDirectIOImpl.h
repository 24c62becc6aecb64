// The buffer-handler interface a host drives, item by item.
//
// A host obtains an implementation from OpenDirectIOBufferHandler(), attaches
// its DirectIOContext with setContext(), calls setJobID and setDestination,
// then for each item: OnBufferPlFsHdr once, any number of OnBufferPlData,
// OnBufferPlHole and OnBufferPlFsOptHdr in stream order, then OnBufferPlFsEof.
// OnError may arrive at any time. The host owns the object and destroys it
// through the virtual destructor.
//
// Threads: calls on one handler must come from one thread at a time. Errors:
// every operation but setJobID returns a CNyError by value; operations never
// throw of their own, but exceptions from host objects pass through.
//
// The virtual slot order below is part of the host ABI; never reorder.
#ifndef KELP_HANDLER_DUVBUFFERHANDLERDIRECTIOIMPL_H_
#define KELP_HANDLER_DUVBUFFERHANDLERDIRECTIOIMPL_H_

#include "handler/DirectIOContext.h"
#include "host/CNyError.h"
#include "host/CXFileHeader.h"

class DUVBufferHandlerDirectIOImpl {
 public:
  DUVBufferHandlerDirectIOImpl() : context(nullptr) {}
  virtual ~DUVBufferHandlerDirectIOImpl() {}

  virtual void setJobID(long long jobId) = 0;
  virtual CNyError setDestination(const char* destination) = 0;
  virtual CNyError OnBufferPlFsHdr(CXFileHeader* header) = 0;
  virtual CNyError OnBufferPlData(void* pipelineBuffer, unsigned int length) = 0;
  virtual CNyError OnBufferPlHole(void* pipelineBuffer) = 0;
  virtual CNyError OnBufferPlFsOptHdr(void* optionalHeader, unsigned int length) = 0;
  virtual CNyError OnError(const CNyError& error) = 0;
  virtual CNyError OnBufferPlFsEof(void* pipelineBuffer, unsigned int length) = 0;

  DirectIOContext* getContext() const { return context; }
  // The host attaches its context before any operation that reads it. The
  // plug-in itself never assigns it.
  void setContext(DirectIOContext* ctx) { context = ctx; }

 protected:
  DirectIOContext* context;

 private:
  DUVBufferHandlerDirectIOImpl(const DUVBufferHandlerDirectIOImpl&) = delete;
  DUVBufferHandlerDirectIOImpl& operator=(const DUVBufferHandlerDirectIOImpl&) = delete;
};

// The plug-in's one entry point, looked up by name with dlsym. Returns a new
// handler owned by the caller; allocation failure throws std::bad_alloc.
extern "C" DUVBufferHandlerDirectIOImpl* OpenDirectIOBufferHandler();
typedef DUVBufferHandlerDirectIOImpl* (*OpenDirectIOBufferHandlerFn)();

#endif  // KELP_HANDLER_DUVBUFFERHANDLERDIRECTIOIMPL_H_
