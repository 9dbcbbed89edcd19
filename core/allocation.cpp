// Memory for matrices and result buffers.
//
// Large blocks are placed on 2 MiB boundaries and marked for transparent huge
// pages. On Linux the first touch of fresh 4 KiB pages costs several times the
// copy that fills them, and nearly every call writes a fresh input copy, a
// result and its NumPy buffer; huge pages cut that first-touch cost by about
// five. Small blocks take the ordinary aligned path.

#include <cstdlib>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace drem {

namespace {

constexpr std::size_t huge_page = std::size_t{2} << 20;
// Below a few huge pages the hint gains nothing.
constexpr std::size_t huge_page_threshold = std::size_t{4} << 20;
// Armadillo's own choice for large blocks (vectorised loops).
constexpr std::size_t small_alignment = 32;

}  // namespace

void* allocate_block(std::size_t bytes) noexcept {
  const bool large = bytes >= huge_page_threshold;
  void* block = nullptr;
  if (posix_memalign(&block, large ? huge_page : small_alignment, bytes) != 0) return nullptr;
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (large) madvise(block, bytes, MADV_HUGEPAGE);  // a refusal only costs speed
#endif
  return block;
}

void release_block(void* block) noexcept { std::free(block); }

}  // namespace drem
