/*
 * Scope guard: enters the given section, waiting, on construction and leaves it on destruction;
 * null does nothing.
 */
#include "bitmap/ZrCriticalSectionLock.h"

#include "bitmap/ZrCriticalSection.h"

ZrCriticalSectionLock::ZrCriticalSectionLock(ZrCriticalSection* s) : section(s) {
  if (section != nullptr) section->enter(true);
}

ZrCriticalSectionLock::~ZrCriticalSectionLock() {
  if (section != nullptr) section->leave();
}
