#include "ZrCriticalSectionH.h"

ZrCriticalSectionH::ZrCriticalSectionH() { pthread_mutex_init(&mutex_, nullptr); }

ZrCriticalSectionH::~ZrCriticalSectionH() { pthread_mutex_destroy(&mutex_); }

bool ZrCriticalSectionH::enter(bool wait) {
  if (wait) return pthread_mutex_lock(&mutex_) == 0;
  return pthread_mutex_trylock(&mutex_) == 0;
}

void ZrCriticalSectionH::leave() { pthread_mutex_unlock(&mutex_); }
