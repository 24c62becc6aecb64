#include "host/ZrCriticalSectionSeam.h"

// Starts null, so locks report nothing until a test installs an observer.
std::atomic<ZrCriticalSectionSeam::Observer> ZrCriticalSectionSeam::observer(nullptr);
