// Temporal pooling of blocks of connection counts: one row per time step (in
// time order), one column per connection, NaN for a missing value.
//
// Both routines can be confined to segments, one id per row: a segment is a
// maximal run of consecutive rows with equal ids. The ids take effect only when
// the list holds at least as many entries as the block has rows; a shorter
// list is ignored, and entries past the last row are unused. Row and column
// counts are 32-bit: a larger block raises std::overflow_error.
#pragma once

#include <vector>

#include <armadillo>

namespace drem {

// Each row pooled with the rows just before it: a window of at most
// `lookback_size` rows (at least 1) ending at the row and cut at the block
// start and at a change of segment id. Weights are 1 (uniform) or 1, 2, ... from
// the oldest row of the window (linear); NaN values are skipped. Returns the
// weighted sums, or with `aggregate_mean` the weighted means (NaN where the
// window holds no value).
arma::mat lookback_block(const arma::mat& block, int lookback_size, bool aggregate_mean,
                         bool weighting_linear, const std::vector<int>& segment_ids);

// Exponential moving average down each column: out(i) = (1 - alpha)*out(i-1) +
// x(i)*alpha, where a NaN x(i) takes out(i-1); the first row, and the first row
// of each segment, is copied from the block. `alpha` is clamped into [1e-6, 1]
// (NaN gives 1). The block is taken by value and smoothed in place: pass a
// temporary (or std::move) to spare a copy.
arma::mat ema_block(arma::mat block, const std::vector<int>& segment_ids, double alpha);

// ema_block with one time step per column (one series per row): `out`
// receives the smoothed steps, the same values bit for bit. `out` may be
// `steps` itself; otherwise it is resized.
void ema_block_columns(const arma::mat& steps, const std::vector<int>& segment_ids,
                       double alpha, arma::mat& out);

}  // namespace drem
