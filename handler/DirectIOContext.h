// The host-owned record that tells a handler where restored bytes go and how.
//
// The host allocates and fills it, attaches it to a handler and keeps it alive
// while the handler runs; the handler reads it afresh at every call, so the
// host may change fields between calls (never during one). The plug-in writes
// only `destination` (setDestination) and the value behind `extentSize` (end of
// file). Byte offsets are part of the host ABI; bytes named hostReserved belong
// to the host and are neither read nor written.
//
// The one-byte flags are unsigned char so that any byte value is well defined:
// useCallback selects callback delivery only when it is exactly 1.
#ifndef KELP_HANDLER_DIRECTIOCONTEXT_H_
#define KELP_HANDLER_DIRECTIOCONTEXT_H_

#include <stddef.h>
#include <stdint.h>

#include "host/CNyError.h"

class KelpBitMapInfo;

// Receives one chunk in callback delivery: its bytes (valid only during the
// call), the extent offset before the chunk, its length and the context's
// callbackData. Its result becomes the operation's result.
typedef CNyError (*DirectIODeliveryCallback)(const char* data, unsigned long long offset,
                                             unsigned int length, void* callbackData);

struct DirectIOContext {
  // Base of the destination memory of the current extent (memory delivery and
  // Hyper-V extent mode write at buffer + extentOffset). Must fit the extent.
  char* buffer;
  unsigned char hostReserved8[8];
  // Set by setDestination to the pointer it was given; never read.
  const char* destination;
  // May be null. On entry to end of file: the expected extent size; after it
  // the actual number of bytes placed.
  int64_t* extentSize;
  unsigned char hostReserved32;
  // 1: callback delivery. Any other value: memory delivery.
  unsigned char useCallback;
  unsigned char hostReserved34[6];
  DirectIODeliveryCallback callback;
  void* callbackData;
  // Sector bitmap of Hyper-V extent mode.
  KelpBitMapInfo* bitmap;
  // Hyper-V extent mode: 1 selects the fill-holes-only pass.
  unsigned char fillHolesOnly;
  // Nonzero: data and hole buffers go to the Hyper-V extent handlers.
  unsigned char hyperVExtents;
};

static_assert(offsetof(DirectIOContext, buffer) == 0, "buffer at 0");
static_assert(offsetof(DirectIOContext, destination) == 16, "destination at 16");
static_assert(offsetof(DirectIOContext, extentSize) == 24, "extentSize at 24");
static_assert(offsetof(DirectIOContext, useCallback) == 33, "useCallback at 33");
static_assert(offsetof(DirectIOContext, callback) == 40, "callback at 40");
static_assert(offsetof(DirectIOContext, callbackData) == 48, "callbackData at 48");
static_assert(offsetof(DirectIOContext, bitmap) == 56, "bitmap at 56");
static_assert(offsetof(DirectIOContext, fillHolesOnly) == 64, "fillHolesOnly at 64");
static_assert(offsetof(DirectIOContext, hyperVExtents) == 65, "hyperVExtents at 65");

// Delivery mode values of useCallback and fillHolesOnly that select the
// non-default behaviour; every other byte value selects the default.
constexpr unsigned char kUseCallbackDelivery = 1;
constexpr unsigned char kFillHolesOnlyPass = 1;

#endif  // KELP_HANDLER_DIRECTIOCONTEXT_H_
