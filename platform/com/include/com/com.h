// The whole COM stand-in: results, identifiers, IUnknown and counted
// references, strings, variants, safe arrays, the run time and connection
// points.
#pragma once

#include "com/connection_point.h"
#include "com/guid.h"
#include "com/hresult.h"
#include "com/runtime.h"
#include "com/safearray.h"
#include "com/strings.h"
#include "com/unknown.h"
#include "com/variant.h"
