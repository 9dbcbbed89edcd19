// Memory for every Armadillo object and every result buffer.
//
// Blocks of 4 MiB and more are mapped on 2 MiB boundaries and marked for
// transparent huge pages; the three most recently released ones (and up to
// five older ones, within 256 MiB in all) are kept for the next requests they
// fit, and handed back to the system once the process has made no such
// request for a second. Setting the environment variable
// DREM_BLOCK_CACHE=0 before the first allocation keeps none.
#pragma once

#include <cstddef>

namespace drem {

// A block of at least `bytes` bytes, aligned for vectorised loops; null when
// the memory cannot be had. Safe to call from any thread.
void* allocate_block(std::size_t bytes) noexcept;

// Releases a block of allocate_block (null is ignored). Safe to call from any thread.
void release_block(void* block) noexcept;

// Bytes in released blocks kept for reuse.
std::size_t kept_block_bytes() noexcept;

}  // namespace drem
