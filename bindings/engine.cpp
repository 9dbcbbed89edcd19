// The extension module drem._engine: the analysis layer's own kernels, beside
// the numerics of _drem. Its callers are drem's Python modules, which check
// the arguments users pass and build these arrays.
#include <nanobind/stl/string.h>

#include "accumulation.h"
#include "kernel.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char* accumulate_networks_doc =
    "Unit networks (units x connections) from per-line codes (lines x codes: uint8 "
    "presence or float64 values), walked once conversation by conversation.";

template <typename Code>
drem::py::MatrixResult accumulate_networks(const drem::py::RowsArg<Code>& codes,
                                           const drem::py::IndexArg& walk,
                                           const drem::py::IndexArg& conversation,
                                           const drem::py::IndexArg& unit, std::size_t n_units,
                                           const std::string& model, int window, double alpha) {
  using namespace drem::py;
  const drem::AccumulationSettings settings{drem::line_model_from_name(model), window, alpha};
  drem::require_network_memory(codes.shape(1), n_units);
  // Each unit's network is written straight into its row of the new array.
  RowsResult result(n_units, drem::network_pairs(codes.shape(1)));
  // The arrays are read in place, without the lock: nanobind holds them until the call returns.
  without_lock([&] {
    drem::accumulate_networks(columns_over_rows(codes), index_vector_over(walk),
                              index_vector_over(conversation), index_vector_over(unit), settings,
                              result.rows);
  });
  return std::move(result).to_python();
}

template <typename Code>
void def_accumulate_networks(nb::module_& m) {
  m.def("accumulate_networks", &accumulate_networks<Code>, "codes"_a.noconvert(), "walk"_a,
        "conversation"_a, "unit"_a, "n_units"_a, "model"_a, "window"_a, "alpha"_a,
        accumulate_networks_doc);
}

}  // namespace

NB_MODULE(_engine, m) {
  m.doc() = "drem's analysis kernels";
  def_accumulate_networks<unsigned char>(m);
  def_accumulate_networks<double>(m);
}
