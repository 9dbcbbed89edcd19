#include "normalization.h"

#include "convert.h"
#include "submodules.h"

namespace drem::py {

namespace {

constexpr const char* normalize_networks_doc =
    "Divide each row by its own L2 norm (project onto unit hypersphere). Zero rows are left "
    "unchanged.";
constexpr const char* scale_networks_doc =
    "Divide all entries by the *largest* row L2 norm. Preserves relative magnitudes across rows.";

}  // namespace

void bind_normalization(nb::module_& m) {
  using namespace nb::literals;
  m.def(
      "normalize_networks",
      [](const MatrixArg& networks) {
        RowsResult result = new_array_of_rows(networks.shape(0), networks.shape(1));
        drem::normalize_network_columns(matrix_of_rows_view(networks), result.rows);
        return result.array;
      },
      "m"_a, normalize_networks_doc);
  m.def(
      "scale_networks",
      [](const MatrixArg& networks) {
        return array_from_matrix(drem::scale_networks(matrix_from_array(networks)));
      },
      "m"_a, scale_networks_doc);
}

}  // namespace drem::py
