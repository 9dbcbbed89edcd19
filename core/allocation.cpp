// Memory for matrices and result buffers.
//
// Large blocks are placed on 2 MiB boundaries and marked for transparent huge
// pages. On Linux the first touch of fresh 4 KiB pages costs several times the
// copy that fills them, and nearly every call writes a fresh input copy, a
// result and its NumPy buffer; huge pages cut that first-touch cost by about
// five. Small blocks take the ordinary aligned path.
//
// The three most recently released large blocks (a call's usual share: an
// argument copy, a core result and a NumPy result) are kept for the next requests
// they fit, so that a call following a call of a similar size writes into
// pages that are already mapped instead of pages the kernel must zero first.
// Their pages are handed back with MADV_FREE: the kernel reclaims them under
// memory pressure, and until then reusing them costs nothing.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#if defined(__linux__)
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace drem {

namespace {

constexpr std::size_t huge_page = std::size_t{2} << 20;
// Below a few huge pages neither the hint nor the reuse gains anything.
constexpr std::size_t huge_page_threshold = std::size_t{4} << 20;
// Armadillo's own choice for large blocks (vectorised loops).
constexpr std::size_t small_alignment = 32;
constexpr std::size_t small_block = 4096;

#if defined(__linux__) && defined(MADV_HUGEPAGE) && defined(MADV_FREE)

struct KeptBlock {
  void* block = nullptr;
  std::size_t size = 0;  // usable bytes
};

// Oldest first. Calls run under the interpreter lock, but NumPy may free a
// result buffer from any thread that holds it, so the slots are locked.
std::mutex kept_mutex;
constexpr std::size_t kept_slots = 3;
KeptBlock kept[kept_slots];

// A kept block of at least `bytes` that wastes at most a third of itself.
void* take_kept_block(std::size_t bytes) {
  const std::lock_guard<std::mutex> lock(kept_mutex);
  for (KeptBlock& slot : kept) {
    if (slot.block != nullptr && slot.size >= bytes && slot.size - bytes <= bytes / 2) {
      void* block = slot.block;
      slot = KeptBlock{};
      return block;
    }
  }
  return nullptr;
}

// Keeps `block` in place of the oldest kept one, which is returned for freeing.
void* keep_block(void* block, std::size_t size) {
  const std::lock_guard<std::mutex> lock(kept_mutex);
  void* evicted = kept[0].block;
  std::copy(kept + 1, kept + kept_slots, kept);
  kept[kept_slots - 1] = KeptBlock{block, size};
  return evicted;
}

// Marks the whole pages inside the block as free for the kernel to take.
bool hand_back_pages(void* block, std::size_t size) {
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t first = (start + page - 1) / page * page;
  const std::uintptr_t last = (start + size) / page * page;
  return last <= first || madvise(reinterpret_cast<void*>(first), last - first, MADV_FREE) == 0;
}

void* allocate_large(std::size_t bytes) noexcept {
  if (void* block = take_kept_block(bytes)) return block;
  void* block = nullptr;
  if (posix_memalign(&block, huge_page, bytes) != 0) return nullptr;
  madvise(block, bytes, MADV_HUGEPAGE);  // a refusal only costs speed
  return block;
}

void release_large(void* block, std::size_t size) noexcept {
  if (!hand_back_pages(block, size)) {
    std::free(block);
    return;
  }
  std::free(keep_block(block, size));
}

#endif

}  // namespace

void* allocate_block(std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE) && defined(MADV_FREE)
  if (bytes >= huge_page_threshold) return allocate_large(bytes);
#endif
  // Small blocks (a fit's vectors) come straight from malloc, whose aligned
  // path costs several times more; malloc's 16 bytes suit every element type.
  if (bytes < small_block) return std::malloc(bytes);
  void* block = nullptr;
  if (posix_memalign(&block, small_alignment, bytes) != 0) return nullptr;
  return block;
}

void release_block(void* block) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE) && defined(MADV_FREE)
  if (block != nullptr) {
    const std::size_t size = malloc_usable_size(block);
    if (size >= huge_page_threshold) return release_large(block, size);
  }
#endif
  std::free(block);
}

}  // namespace drem
