// The guard against results too large for memory.
//
// Not a subsystem: a helper for the few routines where a small argument (a
// count, a short list, an array with a zero extent) asks for a result of many
// gigabytes. On Linux such an allocation usually succeeds and the process is
// killed once the pages are touched; refusing it first turns that into a
// MemoryError that names the routine.
#pragma once

#include <cstddef>
#include <new>
#include <string>

namespace drem {

// An allocation refused before it was tried: a std::bad_alloc (MemoryError in
// Python) whose message names the routine, the requested and the available bytes.
class MemoryRequestError : public std::bad_alloc {
 public:
  MemoryRequestError(const char* caller, std::size_t requested, std::size_t available);
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// Bytes this process can obtain now: the kernel's MemAvailable (or the free
// physical pages where that is unknown), and no more than the headroom left
// under the process's address-space limit, if it has one.
std::size_t available_memory();

// a * b, or the largest std::size_t when the product overflows (a request
// that large is refused all the same).
std::size_t saturating_product(std::size_t a, std::size_t b);

// Throws MemoryRequestError when `bytes` exceed available_memory().
void require_memory(const char* caller, std::size_t bytes);

// Throws MemoryRequestError unless a result of `result_bytes` fits twice (the
// result and its copy to Python) together with `work_bytes` of working memory.
void require_result_memory(const char* caller, std::size_t result_bytes,
                           std::size_t work_bytes = 0);

}  // namespace drem
