#include "door.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "counts.h"

namespace drem {

namespace {

// Segment ids take effect only when there is one for every row.
bool segments_in_use(const std::vector<int>& segment_ids, int n_rows) {
  return !segment_ids.empty() && segment_ids.size() >= static_cast<std::size_t>(n_rows);
}

// Consecutive rows whose windows are formed alike. In a fresh run every row's
// window is the `length` rows ending at it, folded from scratch. In a growing
// run (length 0) every row's window is the previous row's window plus the row
// itself, all starting at row `start`: the same weights apply to the shared
// rows, so continuing the previous row's fold repeats exactly the operations
// of a fold from scratch.
struct WindowRun {
  int first;
  int end;
  int length;
  int start;
};

// The window of row i starts at max(0, i - window + 1), or later where a
// change of segment id cuts it: at most `window` rows of one segment.
std::vector<WindowRun> window_runs(int n_rows, int window, const std::vector<int>& segment_ids) {
  const bool segmented = segments_in_use(segment_ids, n_rows);
  std::vector<WindowRun> runs;
  int segment_start = 0;
  int previous_start = -1;
  for (int i = 0; i < n_rows; ++i) {
    if (segmented && i > 0 && segment_ids[i] != segment_ids[i - 1]) segment_start = i;
    const int start = std::max({0, i - window + 1, segment_start});
    const int length = start == previous_start ? 0 : i - start + 1;
    if (!runs.empty() && runs.back().length == length) {
      runs.back().end = i + 1;
    } else {
      runs.push_back({i, i + 1, length, start});
    }
    previous_start = start;
  }
  return runs;
}

// Rows of a fresh run folded side by side: their accumulators stay in registers.
constexpr int fold_block_rows = 8;

// Folds the fresh windows of `Rows` consecutive rows, the first ending at
// oldest[length - 1]: out[r] = the fold of oldest[r + t]*w_t + acc for t
// ascending from +0. In this order: results are bit-reproducible.
template <int Rows>
void fold_fresh_rows(const double* oldest, int length, bool linear, double* out) {
  double acc[Rows] = {};
  for (int t = 0; t < length; ++t) {
    const double weight = linear ? t + 1.0 : 1.0;
    for (int r = 0; r < Rows; ++r) acc[r] = oldest[t + r] * weight + acc[r];
  }
  std::copy_n(acc, Rows, out);
}

// For every row i, acc[i] = the fold over its window of x[j]*w_j + acc, from +0
// with j ascending, where w_j is j - start + 1 (linear) or 1. `x` holds no
// NaN: a skipped value is passed in as 0, whose +0 term leaves the fold as it
// was, since a fold that starts at +0 never reaches -0.
void fold_windows(const double* x, double* acc, const std::vector<WindowRun>& runs, bool linear) {
  for (const WindowRun& run : runs) {
    if (run.length == 0) {
      for (int i = run.first; i < run.end; ++i) {
        const double weight = linear ? i - run.start + 1.0 : 1.0;
        acc[i] = x[i] * weight + acc[i - 1];
      }
      continue;
    }
    int first = run.first;
    for (; first + fold_block_rows <= run.end; first += fold_block_rows) {
      fold_fresh_rows<fold_block_rows>(x + (first - run.length + 1), run.length, linear, acc + first);
    }
    for (; first < run.end; ++first) {
      fold_fresh_rows<1>(x + (first - run.length + 1), run.length, linear, acc + first);
    }
  }
}


// alpha below 1 is raised to at least 1e-6; 1 and above, and NaN, give 1.
double clamped_alpha(double alpha) { return alpha < 1.0 ? std::max(alpha, 1e-6) : 1.0; }

// Outputs of at least this many bytes do not stay in the cache anyway.
constexpr std::size_t streamed_output = std::size_t{8} << 20;

// target[0, count) = source[0, count); with `stream`, written past the cache
// where the target is 16-byte aligned: a write that bypasses the cache needs
// no read of the line it replaces.
void copy_out(const double* source, arma::uword count, double* target, bool stream) {
#if defined(__SSE2__)
  if (stream && reinterpret_cast<std::uintptr_t>(target) % 16 == 0) {
    arma::uword k = 0;
    for (; k + 2 <= count; k += 2) _mm_stream_pd(target + k, _mm_loadu_pd(source + k));
    if (k < count) target[k] = source[k];
    return;
  }
#endif
  std::copy_n(source, count, target);
}

// Orders the writes of copy_out before any later write of this thread.
void finish_copies_out() {
#if defined(__SSE2__)
  _mm_sfence();
#endif
}

}  // namespace

arma::mat lookback_block(const arma::mat& block, int lookback_size, bool aggregate_mean,
                         bool weighting_linear, const std::vector<int>& segment_ids) {
  const int n_rows = checked_count("lookback_block", "row count of block", block.n_rows);
  checked_count("lookback_block", "column count of block", block.n_cols);
  arma::mat out(block.n_rows, block.n_cols, arma::fill::none);  // every entry is written below
  if (out.is_empty()) return out;

  const int window = lookback_size > 0 ? lookback_size : 1;
  const std::vector<WindowRun> runs = window_runs(n_rows, window, segment_ids);
  std::vector<double> values(n_rows), presence, weights;
  if (aggregate_mean) {
    presence.resize(n_rows);
    weights.resize(n_rows);
  }
  for (arma::uword k = 0; k < block.n_cols; ++k) {
    const double* column = block.colptr(k);
    double* sums = out.colptr(k);
    std::transform(column, column + n_rows, values.begin(),
                   [](double x) { return std::isnan(x) ? 0.0 : x; });
    fold_windows(values.data(), sums, runs, weighting_linear);
    if (!aggregate_mean) continue;
    std::transform(column, column + n_rows, presence.begin(),
                   [](double x) { return std::isnan(x) ? 0.0 : 1.0; });
    fold_windows(presence.data(), weights.data(), runs, weighting_linear);
    for (int i = 0; i < n_rows; ++i) {
      sums[i] = weights[i] > 0.0 ? sums[i] / weights[i] : std::numeric_limits<double>::quiet_NaN();
    }
  }
  return out;
}

void ema_block_columns(const arma::mat& steps, const std::vector<int>& segment_ids,
                       double alpha, arma::mat& out) {
  const int n_steps = checked_count("ema_block", "row count of block", steps.n_cols);
  checked_count("ema_block", "column count of block", steps.n_rows);
  if (&out != &steps) out.set_size(steps.n_rows, steps.n_cols);
  if (steps.is_empty()) return;

  const bool segmented = segments_in_use(segment_ids, n_steps);
  const double weight = clamped_alpha(alpha);
  const double keep = 1.0 - weight;
  // One pass over the steps, each step's series side by side. Memory-bound:
  // one core streams the block about as fast as the memory delivers it, and
  // splitting the series between threads made large blocks slower (threads
  // share a cache line at the split of each step and wait on each other).
  // The current step is computed in a cache-resident buffer and copied out
  // past the cache (see copy_out), so that the output is written without
  // first being read: a third less memory traffic.
  const arma::uword count = steps.n_rows;
  const bool stream = steps.n_elem * sizeof(double) >= streamed_output;
  std::vector<double> carried_step(count);
  double* current = carried_step.data();
  for (int i = 0; i < n_steps; ++i) {
    const double* x = steps.colptr(i);
    // Step 0, and the first step of each segment, is its own output.
    if (i == 0 || (segmented && segment_ids[i] != segment_ids[i - 1])) {
      std::copy_n(x, count, current);
    } else {
      for (arma::uword k = 0; k < count; ++k) {
        const double value = std::isnan(x[k]) ? current[k] : x[k];
        // x*alpha first, then (1 - alpha)*previous, then their sum: bit-reproducible.
        const double fresh = value * weight;
        const double carried = keep * current[k];
        current[k] = carried + fresh;
      }
    }
    copy_out(current, count, out.colptr(i), stream);
  }
  finish_copies_out();
}

arma::mat ema_block(arma::mat block, const std::vector<int>& segment_ids, double alpha) {
  checked_count("ema_block", "row count of block", block.n_rows);
  checked_count("ema_block", "column count of block", block.n_cols);
  if (block.is_empty()) return block;
  arma::mat steps = block.t();
  ema_block_columns(steps, segment_ids, alpha, steps);
  return steps.t();
}

}  // namespace drem
