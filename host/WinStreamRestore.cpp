#include "WinStreamRestore.h"

#include "WinStreamRestoreSeam.h"

WinStreamRestore::WinStreamRestore() { ++WinStreamRestoreSeam::constructed; }

WinStreamRestore::~WinStreamRestore() = default;
