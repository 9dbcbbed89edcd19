// glibc's <math.h> still declares the obsolete BSD remainder function
// `double drem(double, double)` at global scope, which would clash with our
// namespace. This header is force-included before anything else (see
// CMakeLists.txt) and hides that declaration under another name.
#pragma once

#define drem drem_glibc_remainder
#include <math.h>
#undef drem
