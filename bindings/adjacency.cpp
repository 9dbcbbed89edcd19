#include "adjacency.h"

#include "convert.h"
#include "submodules.h"

namespace drem::py {

namespace {

constexpr const char* choose_two_doc =
    "Return n*(n-1)/2 (number of unique pairs in a set of n elements).";
constexpr const char* n_connections_doc =
    "Number of undirected connection columns: n*(n-1)/2, or n*(n+1)/2 with diagonal.";
constexpr const char* connection_indices_doc =
    "Upper-triangle index pairs for an len×len matrix.\n"
    "row=-1: 2×k array of [row_idx; col_idx]  row=0: row indices only  row=1: col indices only\n"
    "diagonal=True includes (i, i): (0,0), (0,1), (1,1), (0,2), ...";

}  // namespace

void bind_adjacency(nb::module_& m) {
  using namespace nb::literals;
  m.def("choose_two", &drem::choose_two, "n"_a, choose_two_doc);
  m.def("n_connections", &drem::n_connections, "n"_a, "diagonal"_a = false, n_connections_doc);
  m.def(
      "connection_indices",
      [](int len, int row, bool diagonal) {
        return index_array_from_matrix(drem::connection_indices(len, row, diagonal));
      },
      "len"_a, "row"_a = -1, "diagonal"_a = false, connection_indices_doc);
}

}  // namespace drem::py
