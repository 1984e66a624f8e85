// What other parts of the runtime need of SAFEARRAY's internals.
#pragma once

#include "com/automation.h"

namespace com::detail {

// The size of one element (or one value) of `type`; 0 for a type arrays do not hold.
ULONG ElementSize(VARTYPE type);

}  // namespace com::detail
