/*
 * Binds the windowed smoothing routines for blocks of connection counts. lookback_block goes
 * through kernel(). ema_block is written by hand so that the block's rows are read in place and
 * the smoothed rows land straight in the result's buffer.
 */
#include "door.h"

#include <nanobind/stl/vector.h>

#include "kernel.h"
#include "submodules.h"

namespace drem::py {

namespace {

constexpr const char* lookback_block_doc =
    "Apply sliding lookback window pool over a block of connection counts.";
constexpr const char* ema_block_doc =
    "Apply Exponential Moving Average (EMA) smoothing over a block of connection counts.";

}  // namespace

void bind_door(nb::module_& m) {
  using namespace nb::literals;
  m.def("lookback_block", kernel(&drem::lookback_block), "block"_a, "lookback_size"_a = 20,
        "aggregate_mean"_a = false, "weighting_linear"_a = false,
        "segment_ids"_a = std::vector<int>(), lookback_block_doc);
  // Rows are read where they lie and written straight into the new array's rows.
  m.def(
      "ema_block",
      [](const MatrixArg& block, double alpha, const std::vector<int>& segment_ids) {
        RowsResult result(block.shape(0), block.shape(1));
        without_lock([&] {
          // result.rows is a q x p view, so each column ema_block_columns writes is one row of the
          // returned (p, q) array.
          drem::ema_block_columns(columns_over_rows(block), segment_ids, alpha, result.rows);
        });
        return std::move(result).to_python();
      },
      "block"_a, "alpha"_a = 0.1, "segment_ids"_a = std::vector<int>(), ema_block_doc);
}

}  // namespace drem::py
