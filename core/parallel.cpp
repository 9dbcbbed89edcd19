#include "parallel.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

// OpenBLAS's controls, where the BLAS that Armadillo was linked with is
// OpenBLAS (weak: null with any other BLAS).
extern "C" void openblas_set_num_threads(int threads) __attribute__((weak));
extern "C" int blas_thread_shutdown_() __attribute__((weak));

namespace drem {

namespace {

// The library's BLAS and LAPACK calls (small fits and decompositions) run on
// the calling thread: a threaded OpenBLAS would share even modest products
// with worker threads that then spin for a tenth of a second, taking a core
// from the rest of the machine. Its worker threads, started (and spinning)
// as it was loaded, are ended at once; with one thread it starts none again.
const bool blas_on_calling_thread = [] {
  if (openblas_set_num_threads != nullptr) openblas_set_num_threads(1);
  if (blas_thread_shutdown_ != nullptr) blas_thread_shutdown_();
  return true;
}();

}  // namespace

unsigned worker_count() {
  if (const char* setting = std::getenv("DREM_NUM_THREADS")) {
    char* end = nullptr;
    const long count = std::strtol(setting, &end, 10);
    if (end != setting && *end == '\0' && count > 0) return static_cast<unsigned>(std::min(count, 256L));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

void run_tasks(std::size_t n_tasks, bool parallel, const std::function<void(std::size_t)>& task) {
  const std::size_t workers = parallel ? std::min<std::size_t>(worker_count(), n_tasks) : 1;
  if (workers <= 1) {
    for (std::size_t k = 0; k < n_tasks; ++k) task(k);
    return;
  }
  // Tasks are handed out one at a time, so a thread slowed down by the rest of
  // the machine takes fewer of them.
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr first_error;
  std::mutex error_mutex;
  const auto work = [&] {
    for (std::size_t k = next++; k < n_tasks && !failed; k = next++) {
      try {
        task(k);
      } catch (...) {
        const std::lock_guard<std::mutex> lock(error_mutex);
        if (!first_error) first_error = std::current_exception();
        failed = true;
      }
    }
  };
  std::vector<std::thread> helpers;
  helpers.reserve(workers - 1);
  try {
    for (std::size_t w = 1; w < workers; ++w) helpers.emplace_back(work);
  } catch (const std::system_error&) {
    // No thread to be had: the ones started and this one do all the work.
  }
  work();
  for (std::thread& helper : helpers) helper.join();
  if (first_error) std::rethrow_exception(first_error);
}

}  // namespace drem
