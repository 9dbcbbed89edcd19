// Work shared between the machine's cores.
//
// Not a subsystem: the helper behind the few routines whose large calls run on
// several threads. A routine splits its work into tasks whose results do not
// depend on which thread runs them or how many threads there are (each task
// writes its own outputs, and partial sums are kept per task and combined in
// task order), so a call gives the same bits on one thread as on many.
#pragma once

#include <cstddef>
#include <functional>

// Marks a function built twice, for the x86-64 baseline and for AVX2; the
// loader picks the one the CPU runs (a run-time check of the CPU: one binary
// for every machine). Elsewhere, and in sanitizer builds, there is one build.
// Both give the same bits: a*b + c is never fused (-ffp-contract=off).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(__SANITIZE_ADDRESS__) && defined(__linux__)
#define DREM_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define DREM_VECTOR_CLONES
#endif

namespace drem {

// Threads a large call may use: DREM_NUM_THREADS when it holds a positive
// number, otherwise the processors the process may run on (at least 1).
unsigned worker_count();

// task(k) for k = 0 .. n_tasks - 1, each exactly once, on up to worker_count()
// threads (the calling one included) when `parallel`, otherwise in order on
// the calling thread. Returns when every task is done; the first exception a
// task throws is rethrown then (tasks not yet started are skipped).
//
// Routines pass `parallel` from about 0.3 ms of work on one thread: measured
// on two cores, two threads then take 0.6-0.7 of the time when the other core
// is idle, and no more than one thread alone when another process keeps it
// busy (the caller does the tasks a helper cannot get to). Tasks are short
// (tens to a few hundred microseconds), so that a helper that loses its core
// holds back little.
void run_tasks(std::size_t n_tasks, bool parallel, const std::function<void(std::size_t)>& task);

}  // namespace drem
