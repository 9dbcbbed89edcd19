// Tasks are shared out by a counter: every thread, the caller included, takes
// the next task not yet taken until none is left. The caller never waits for
// a helper to start or to stop, only for the tasks helpers have taken to be
// finished: a helper that cannot get a core (another process keeps it busy)
// costs the caller at most the task it holds, not the whole call. Helpers are
// kept from call to call, asleep (never spinning) while there is no work.

#include "parallel.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#endif
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The processors this process may run on (its affinity mask: taskset, cgroup
// cpusets), else the hardware threads.
unsigned usable_processors() {
#if defined(__linux__)
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

// One call's tasks. The caller and each helper that joins in hold it; a helper
// that wakes after the call returned finds no task left, and drops it.
struct Job {
  Job(std::size_t n, const std::function<void(std::size_t)>& function, std::size_t helpers)
      : n_tasks(n), task(&function), open_places(static_cast<long>(helpers)) {}

  // Takes the next task until none is left. `task` is only used for a task
  // taken, and the caller returns only once every taken task is finished.
  void work() {
    for (std::size_t k = next++; k < n_tasks; k = next++) {
      if (!failed) {
        try {
          (*task)(k);
        } catch (...) {
          const std::lock_guard<std::mutex> lock(mutex);
          if (!first_error) first_error = std::current_exception();
          failed = true;
        }
      }
      if (++finished == n_tasks) {
        const std::lock_guard<std::mutex> lock(mutex);
        all_finished.notify_all();
      }
    }
  }

  // Returns once every task is finished: after a short spin (the helpers'
  // last tasks usually end within microseconds), asleep.
  void wait() {
    for (int spin = 0; spin < 256 && finished < n_tasks; ++spin) {
#if defined(__SSE2__)
      _mm_pause();
#endif
    }
    std::unique_lock<std::mutex> lock(mutex);
    all_finished.wait(lock, [&] { return finished == n_tasks; });
  }

  const std::size_t n_tasks;
  const std::function<void(std::size_t)>* const task;
  std::atomic<std::size_t> next{0}, finished{0};
  std::atomic<bool> failed{false};
  // Helpers that may still join (guarded by the pool's lock): fewer than the
  // pool holds when DREM_NUM_THREADS was higher before.
  long open_places;
  std::mutex mutex;  // first_error; the caller's sleep on all_finished
  std::condition_variable all_finished;
  std::exception_ptr first_error;
};

// The helper threads and the jobs they may join. Created on first use and
// never destroyed: helpers sleep on `posted` until the process exits.
struct Pool {
  std::mutex mutex;
  std::condition_variable posted;
  std::deque<std::shared_ptr<Job>> jobs;  // jobs that may still have tasks to take
  unsigned helpers = 0;
};

Pool* pool = nullptr;
std::once_flag pool_created;

void lock_before_fork() { pool->mutex.lock(); }
void unlock_after_fork() { pool->mutex.unlock(); }
// A forked child has no helpers; the parent's pool (its lock held, its jobs
// another thread's) is left as it is and a fresh one used.
void fresh_pool_in_child() { pool = new Pool(); }

Pool& the_pool() {
  std::call_once(pool_created, [] {
    pool = new Pool();
#if defined(__linux__)
    pthread_atfork(lock_before_fork, unlock_after_fork, fresh_pool_in_child);
#endif
  });
  return *pool;
}

void remove_job(Pool& shared, const std::shared_ptr<Job>& job) {
  const auto found = std::find(shared.jobs.begin(), shared.jobs.end(), job);
  if (found != shared.jobs.end()) shared.jobs.erase(found);
}

void help() {
  Pool& shared = *pool;
  std::unique_lock<std::mutex> lock(shared.mutex);
  for (;;) {
    shared.posted.wait(lock, [&] { return !shared.jobs.empty(); });
    const std::shared_ptr<Job> job = shared.jobs.front();
    if (--job->open_places == 0) remove_job(shared, job);  // no place left for another helper
    lock.unlock();
    job->work();
    lock.lock();
    remove_job(shared, job);  // no task left to take
  }
}

// Posts `job` for `helpers` helpers, starting helpers up to that number.
void post(const std::shared_ptr<Job>& job, unsigned helpers) {
  Pool& shared = the_pool();
  const std::lock_guard<std::mutex> lock(shared.mutex);
  while (shared.helpers < helpers) {
    try {
      std::thread(help).detach();
    } catch (const std::system_error&) {
      break;  // no thread to be had: those there are (and the caller) do the work
    }
    ++shared.helpers;
  }
  shared.jobs.push_back(job);
  for (unsigned h = 0; h < helpers; ++h) shared.posted.notify_one();
}

}  // namespace

unsigned worker_count() {
  if (const char* setting = std::getenv("DREM_NUM_THREADS")) {
    char* end = nullptr;
    const long count = std::strtol(setting, &end, 10);
    if (end != setting && *end == '\0' && count > 0) return static_cast<unsigned>(std::min(count, 256L));
  }
  return usable_processors();
}

void run_tasks(std::size_t n_tasks, bool parallel, const std::function<void(std::size_t)>& task) {
  const std::size_t workers = parallel ? std::min<std::size_t>(worker_count(), n_tasks) : 1;
  if (workers <= 1) {
    for (std::size_t k = 0; k < n_tasks; ++k) task(k);
    return;
  }
  const auto helpers = static_cast<unsigned>(workers - 1);
  const auto job = std::make_shared<Job>(n_tasks, task, helpers);
  post(job, helpers);
  job->work();
  {
    Pool& shared = the_pool();
    const std::lock_guard<std::mutex> lock(shared.mutex);
    remove_job(shared, job);  // helpers that wake from now on leave it alone
  }
  job->wait();
  if (job->first_error) std::rethrow_exception(job->first_error);
}

}  // namespace drem
