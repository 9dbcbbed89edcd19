// Memory for matrices and result buffers.
//
// Large blocks are mapped on 2 MiB boundaries and marked for transparent huge
// pages. On Linux the first touch of fresh 4 KiB pages costs several times the
// copy that fills them, and nearly every call writes a fresh input copy, a
// result and its NumPy buffer; huge pages cut that first-touch cost by about
// five. Small blocks take the ordinary aligned path.
//
// The three most recently released large blocks (a call's usual share: an
// argument copy, a core result and a NumPy result) are kept for the next requests
// they fit, so that a call following a call of a similar size writes into
// pages that are already mapped instead of pages the kernel must zero first
// (about 2.5 times faster to fill); up to five older ones too, while all kept
// blocks together stay within 256 MiB (the several temporaries of one
// accumulation, repeated partition after partition in a Dask worker). Their
// pages are marked MADV_FREE, so the kernel may take them back under memory
// pressure, and once no large block has been taken or released for a second
// a short-lived thread unmaps them: a process that sits idle after large
// calls keeps nothing. DREM_BLOCK_CACHE=0 in the environment turns the
// keeping off.

#include "allocation.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#if defined(__linux__)
#include <pthread.h>
#include <sys/mman.h>
#endif

namespace drem {

namespace {

// Armadillo's own choice for large blocks (vectorised loops).
constexpr std::size_t small_alignment = 32;
constexpr std::size_t small_block = 4096;

#if defined(__linux__) && defined(MADV_HUGEPAGE) && defined(MADV_FREE)
#define DREM_LARGE_BLOCKS 1

constexpr std::size_t huge_page = std::size_t{2} << 20;
// Below a few huge pages neither the hint nor the reuse gains anything.
constexpr std::size_t large_threshold = std::size_t{4} << 20;
// The most recently released blocks kept: the kept_any most recent ones, and
// older ones up to kept_slots in all while the total stays within kept_bytes.
constexpr std::size_t kept_slots = 8;
constexpr std::size_t kept_any = 3;
constexpr std::size_t kept_bytes = std::size_t{256} << 20;
constexpr std::chrono::milliseconds idle_period{1000};

using Clock = std::chrono::steady_clock;

struct Mapping {
  void* block = nullptr;
  std::size_t length = 0;  // mapped bytes, whole huge pages
};

bool keeping_enabled() {
  const char* setting = std::getenv("DREM_BLOCK_CACHE");
  return setting == nullptr || std::strcmp(setting, "0") != 0;
}

// Everything the threads share. Created on first use and never destroyed: the
// trimming thread may still be asleep when the process exits.
struct Blocks {
  std::mutex mutex;
  std::unordered_map<void*, std::size_t> in_use;  // large blocks handed out: their lengths
  Mapping kept[kept_slots];                       // oldest first
  Clock::time_point last_use;
  bool trimmer_running = false;
  const bool keeping = keeping_enabled();
};

void unmap(const Mapping& mapping) {
  if (mapping.block != nullptr) munmap(mapping.block, mapping.length);
}

Blocks& blocks();

// A forked child has no trimming thread and must find the lock free; its
// copies of the kept blocks are dropped.
void lock_before_fork() { blocks().mutex.lock(); }
void unlock_after_fork() { blocks().mutex.unlock(); }
void reset_in_child() {
  Blocks& shared = blocks();
  for (Mapping& slot : shared.kept) {
    unmap(slot);
    slot = Mapping{};
  }
  shared.trimmer_running = false;
  shared.mutex.unlock();
}

Blocks& blocks() {
  static Blocks* const shared = [] {
    auto* created = new Blocks();
    pthread_atfork(lock_before_fork, unlock_after_fork, reset_in_child);
    return created;
  }();
  return *shared;
}

// `length` bytes (whole huge pages) on a huge-page boundary: one huge page more
// is mapped and the ends around the boundary are unmapped again.
void* map_block(std::size_t length) {
  const std::size_t span = length + huge_page;
  void* mapped = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t aligned = (start + huge_page - 1) / huge_page * huge_page;
  const std::size_t head = aligned - start, tail = span - head - length;
  if (head > 0) munmap(mapped, head);
  if (tail > 0) munmap(reinterpret_cast<void*>(aligned + length), tail);
  void* block = reinterpret_cast<void*>(aligned);
  madvise(block, length, MADV_HUGEPAGE);  // a refusal only costs speed
  return block;
}

// Unmaps the kept blocks once none has been taken or released for idle_period;
// ends when none are left.
void trim_when_idle() {
  Blocks& shared = blocks();
  std::unique_lock<std::mutex> lock(shared.mutex);
  for (;;) {
    bool any_kept = false;
    for (const Mapping& slot : shared.kept) any_kept |= slot.block != nullptr;
    if (!any_kept) {
      shared.trimmer_running = false;
      return;
    }
    const Clock::time_point deadline = shared.last_use + idle_period;
    if (Clock::now() >= deadline) {
      Mapping dropped[kept_slots];
      std::copy(shared.kept, shared.kept + kept_slots, dropped);
      std::fill(shared.kept, shared.kept + kept_slots, Mapping{});
      lock.unlock();
      for (const Mapping& mapping : dropped) unmap(mapping);
      lock.lock();
      continue;
    }
    lock.unlock();
    std::this_thread::sleep_until(deadline);
    lock.lock();
  }
}

// Starts the trimming thread unless it runs; false when no thread can be had.
bool ensure_trimmer(Blocks& shared) {
  if (shared.trimmer_running) return true;
  try {
    std::thread(trim_when_idle).detach();
  } catch (...) {
    return false;
  }
  shared.trimmer_running = true;
  return true;
}

void* allocate_large(std::size_t bytes) noexcept {
  if (bytes > SIZE_MAX - 2 * huge_page) return nullptr;
  const std::size_t length = (bytes + huge_page - 1) / huge_page * huge_page;
  Blocks& shared = blocks();
  try {
    {
      const std::lock_guard<std::mutex> lock(shared.mutex);
      // A kept block of at least `bytes` that wastes at most a third of itself.
      for (Mapping& slot : shared.kept) {
        if (slot.block != nullptr && slot.length >= bytes && slot.length - bytes <= bytes / 2) {
          const Mapping taken = slot;
          slot = Mapping{};
          shared.last_use = Clock::now();
          shared.in_use.emplace(taken.block, taken.length);  // may throw: the block is dropped
          return taken.block;
        }
      }
    }
    void* block = map_block(length);
    if (block == nullptr) return nullptr;
    try {
      const std::lock_guard<std::mutex> lock(shared.mutex);
      shared.in_use.emplace(block, length);
    } catch (...) {
      munmap(block, length);
      return nullptr;
    }
    return block;
  } catch (...) {
    return nullptr;
  }
}

// Drops the oldest kept blocks (slots oldest first), never the kept_any most
// recent, while all together hold more than kept_bytes; returns them to unmap.
std::array<Mapping, kept_slots> evict_beyond_limits(Mapping* kept) {
  std::array<Mapping, kept_slots> evicted{};
  std::size_t total = 0;
  for (std::size_t i = 0; i < kept_slots; ++i) total += kept[i].length;
  for (std::size_t i = 0; i + kept_any < kept_slots && total > kept_bytes; ++i) {
    total -= kept[i].length;
    evicted[i] = kept[i];
    kept[i] = Mapping{};
  }
  return evicted;
}

// False when `block` is not a large block handed out by allocate_large.
bool release_large(void* block) noexcept {
  Blocks& shared = blocks();
  Mapping released{block, 0}, evicted;
  std::array<Mapping, kept_slots> evicted_too{};
  {
    const std::lock_guard<std::mutex> lock(shared.mutex);
    const auto found = shared.in_use.find(block);
    if (found == shared.in_use.end()) return false;
    released.length = found->second;
    shared.in_use.erase(found);
    if (shared.keeping && madvise(block, released.length, MADV_FREE) == 0 &&
        ensure_trimmer(shared)) {
      evicted = shared.kept[0];
      std::copy(shared.kept + 1, shared.kept + kept_slots, shared.kept);
      shared.kept[kept_slots - 1] = released;
      shared.last_use = Clock::now();
      released = Mapping{};
      evicted_too = evict_beyond_limits(shared.kept);
    }
  }
  unmap(evicted);
  unmap(released);
  for (const Mapping& mapping : evicted_too) unmap(mapping);
  return true;
}

#endif

}  // namespace

void* allocate_block(std::size_t bytes) noexcept {
#if defined(DREM_LARGE_BLOCKS)
  if (bytes >= large_threshold) return allocate_large(bytes);
#endif
  // Small blocks (a fit's vectors) come straight from malloc, whose aligned
  // path costs several times more; malloc's 16 bytes suit every element type.
  if (bytes < small_block) return std::malloc(bytes);
  void* block = nullptr;
  if (posix_memalign(&block, small_alignment, bytes) != 0) return nullptr;
  return block;
}

void release_block(void* block) noexcept {
#if defined(DREM_LARGE_BLOCKS)
  // Large blocks start on a huge-page boundary; a small one rarely does, and is
  // then not found among them.
  if (reinterpret_cast<std::uintptr_t>(block) % huge_page == 0 && block != nullptr &&
      release_large(block)) {
    return;
  }
#endif
  std::free(block);
}

std::size_t kept_block_bytes() noexcept {
  std::size_t total = 0;
#if defined(DREM_LARGE_BLOCKS)
  Blocks& shared = blocks();
  const std::lock_guard<std::mutex> lock(shared.mutex);
  for (const Mapping& slot : shared.kept) total += slot.length;
#endif
  return total;
}

}  // namespace drem
