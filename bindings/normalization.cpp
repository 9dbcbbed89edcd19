/*
 * Registers the normalization submodule. normalize_networks hands the library a column view over
 * the input's rows and lets it write straight into the rows of a RowsResult. scale_networks uses
 * the plain kernel path.
 */
#include "normalization.h"

#include "kernel.h"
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
        // Rows are read where they lie and written straight into the new array's rows.
        RowsResult result(networks.shape(0), networks.shape(1));
        // The result is created before the lock is released. The unlocked work only reads the
        // input view and fills result.rows.
        without_lock([&] {
          drem::normalize_network_columns(columns_over_rows(networks), result.rows);
        });
        return std::move(result).to_python();
      },
      "m"_a, normalize_networks_doc);
  m.def("scale_networks", kernel(&drem::scale_networks), "m"_a, scale_networks_doc);
}

}  // namespace drem::py
