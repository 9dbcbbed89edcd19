#include "memory.h"

#include <algorithm>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include <sys/resource.h>
#include <unistd.h>

namespace drem {

namespace {

// Below this a request is let through unchecked: reading /proc costs more than
// a call of that size, and an allocation that small fails cleanly on its own.
constexpr std::size_t smallest_checked = std::size_t{64} << 20;

std::size_t page_size() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

// MemAvailable of /proc/meminfo in bytes; 0 when it cannot be read.
std::size_t meminfo_available() {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  std::size_t kib = 0;
  std::string unit;
  while (meminfo >> key >> kib >> unit) {
    if (key == "MemAvailable:") return kib * 1024;
  }
  return 0;
}

// The current size of the address space in bytes (first field of /proc/self/statm).
std::size_t address_space_in_use() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  statm >> pages;
  return pages * page_size();
}

// What the address-space limit still allows; unlimited when there is none.
std::size_t address_space_headroom() {
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<std::size_t>::max();
  }
  const auto ceiling = static_cast<std::size_t>(limit.rlim_cur);
  const std::size_t in_use = address_space_in_use();
  return ceiling > in_use ? ceiling - in_use : 0;
}

}  // namespace

MemoryRequestError::MemoryRequestError(const char* caller, std::size_t requested,
                                       std::size_t available) {
  std::ostringstream message;
  message << caller << ": the result needs " << requested << " bytes, but only " << available
          << " bytes of memory are available";
  message_ = message.str();
}

std::size_t available_memory() {
  std::size_t physical = meminfo_available();
  if (physical == 0) {
    physical = static_cast<std::size_t>(sysconf(_SC_AVPHYS_PAGES)) * page_size();
  }
  return std::min(physical, address_space_headroom());
}

std::size_t saturating_product(std::size_t a, std::size_t b) {
  std::size_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) return std::numeric_limits<std::size_t>::max();
  return product;
}

void require_memory(const char* caller, std::size_t bytes) {
  if (bytes < smallest_checked) return;
  const std::size_t available = available_memory();
  if (bytes > available) throw MemoryRequestError(caller, bytes, available);
}

void require_result_memory(const char* caller, std::size_t result_bytes, std::size_t work_bytes) {
  std::size_t total = 0;
  if (__builtin_add_overflow(saturating_product(2, result_bytes), work_bytes, &total)) {
    total = std::numeric_limits<std::size_t>::max();
  }
  require_memory(caller, total);
}

}  // namespace drem
