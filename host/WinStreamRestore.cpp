/*
 * Counts each filter base construction in the test seam.
 */
#include "host/WinStreamRestore.h"

#include "host/WinStreamRestoreSeam.h"

// Each constructed filter bumps the seam's counter, which tests compare with its destruction
// count.
WinStreamRestore::WinStreamRestore() { ++WinStreamRestoreSeam::constructed; }

WinStreamRestore::~WinStreamRestore() = default;
