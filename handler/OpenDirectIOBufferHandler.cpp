#include "DUVBufferHandlerDirectIOImpl.h"
#include "DUVBufferHandlerKelpImpl.h"
#include "KelpExport.h"

extern "C" KELP_API DUVBufferHandlerDirectIOImpl* OpenDirectIOBufferHandler() {
  return new DUVBufferHandlerKelpImpl();
}
