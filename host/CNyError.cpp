/*
 * Defines CNyError's destructor in the host library.
 */
#include "host/CNyError.h"

#include "host/FXErrorPrivate.h"

// The defaulted body drops this copy's reference to the shared payload.
CNyError::~CNyError() = default;
