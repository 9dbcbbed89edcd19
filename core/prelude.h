// Force-included before every source of the library, its bindings and its
// tests (see CMakeLists.txt), so that it precedes every system header.
#pragma once

// glibc's <math.h> still declares the obsolete BSD remainder function
// `double drem(double, double)` at global scope, which would clash with our
// namespace: hide that declaration under another name.
#define drem drem_glibc_remainder
#include <math.h>
#undef drem

#ifdef __cplusplus
#include <cstddef>

namespace drem {

// Memory for every Armadillo object and every result buffer (Armadillo calls
// these through ARMA_ALIEN_MEM_ALLOC_FUNCTION / ARMA_ALIEN_MEM_FREE_FUNCTION).
// Null when the memory cannot be had.
void* allocate_block(std::size_t bytes) noexcept;
void release_block(void* block) noexcept;

}  // namespace drem
#endif
