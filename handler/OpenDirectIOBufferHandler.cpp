/*
 * Exports the C-linkage factory a host calls to create the plug-in's buffer handler.
 */
#include "common/KelpExport.h"
#include "handler/DUVBufferHandlerDirectIOImpl.h"
#include "handler/DUVBufferHandlerKelpImpl.h"

extern "C" KELP_API DUVBufferHandlerDirectIOImpl* OpenDirectIOBufferHandler() {
  // The caller owns the new handler and may delete it through the base pointer, whose destructor
  // is virtual.
  return new DUVBufferHandlerKelpImpl();
}
