// Force-included before every source of the library, its bindings and its
// tests (see CMakeLists.txt), so that it precedes every system header.
#pragma once

// glibc's <math.h> still declares the obsolete BSD remainder function
// `double drem(double, double)` at global scope, which would clash with our
// namespace: hide that declaration under another name.
#define drem drem_glibc_remainder
#include <math.h>
#undef drem

// Armadillo allocates through drem::allocate_block and drem::release_block
// (ARMA_ALIEN_MEM_ALLOC_FUNCTION / ARMA_ALIEN_MEM_FREE_FUNCTION, set in
// CMakeLists.txt). Its headers name these functions in inline code without
// declaring them, so their declarations must come before the first
// #include <armadillo> of every translation unit: hence here. Code that calls
// the allocator itself includes "allocation.h" as usual.
#ifdef __cplusplus
#include "allocation.h"
#endif
