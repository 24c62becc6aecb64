/*
 * Creates the host lock when constructed, throwing a text pointer if allocation yields null, and
 * deletes it when destroyed.
 */
#include "bitmap/ZrCriticalSection.h"

#include "host/ZrCriticalSectionH.h"

namespace {
const char* const kNoHostLockText = "Not enough memory to initialize ZrCriticalSection";
}  // namespace

ZrCriticalSection::ZrCriticalSection() : hostLock(new ZrCriticalSectionH) {
  if (hostLock == nullptr) throw kNoHostLockText;
}

ZrCriticalSection::~ZrCriticalSection() {
  delete hostLock;
  hostLock = nullptr;
}
