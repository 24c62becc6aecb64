#include "CNyError.h"

#include "FXErrorPrivate.h"

CNyError::~CNyError() = default;
