#include "door.h"

#include <nanobind/stl/vector.h>

#include "convert.h"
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
  m.def(
      "lookback_block",
      [](const MatrixArg& block, int lookback_size, bool aggregate_mean, bool weighting_linear,
         const std::vector<int>& segment_ids) {
        return array_from_matrix(drem::lookback_block(matrix_from_array(block), lookback_size,
                                                      aggregate_mean, weighting_linear,
                                                      segment_ids));
      },
      "block"_a, "lookback_size"_a = 20, "aggregate_mean"_a = false, "weighting_linear"_a = false,
      "segment_ids"_a = std::vector<int>(), lookback_block_doc);
  m.def(
      "ema_block",
      [](const MatrixArg& block, double alpha, const std::vector<int>& segment_ids) {
        RowsResult result = new_array_of_rows(block.shape(0), block.shape(1));
        drem::ema_block_columns(matrix_of_rows_view(block), segment_ids, alpha, result.rows);
        return result.array;
      },
      "block"_a, "alpha"_a = 0.1, "segment_ids"_a = std::vector<int>(), ema_block_doc);
}

}  // namespace drem::py
