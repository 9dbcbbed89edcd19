/*
 * Binds drem's pair-counting and upper-triangle routines to a Python module. The two integer
 * counts are bound as plain functions. The vector routines go through kernel(). connection_indices
 * is a local wrapper: it sizes the result, fills a PendingArray's buffer with the lock released,
 * and only then makes the NumPy array that owns the buffer.
 */
#include "adjacency.h"

#include <array>
#include <optional>

#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "kernel.h"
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
constexpr const char* code_connections_doc =
    "Compute pairwise products v[j]*v[i] for all j < i (upper-triangle vector).";
constexpr const char* fold_directed_network_doc =
    "Fold a directed n*n flat vector to upper-triangle by summing A→B + B→A.\n"
    "diagonal=True keeps each self-connection (A→A) once: A & A, A & B, B & B, ...";
constexpr const char* network_to_vector_doc =
    "Flatten an adjacency matrix to a vector.\n"
    "full=True: full n*n vector (directed)  full=False: upper-triangle only (undirected); "
    "diagonal=True includes A & A";
constexpr const char* connection_names_doc =
    "Return 'A & B' pair names for every upper-triangle position.\n"
    "Example: ['X','Y','Z'] → ['X & Y', 'X & Z', 'Y & Z']; with diagonal=True\n"
    "['X & X', 'X & Y', 'Y & Y', 'X & Z', 'Y & Z', 'Z & Z']";

// The pairs written straight into the rows of the new array: one pass over
// its memory, no library matrix and no transposing copy.
ResultArray<std::int64_t, 2> connection_indices(int len, int row, bool diagonal) {
  // Held in an optional because the array can only be built inside the lambda, once its size is
  // known, and PendingArray has no default constructor.
  std::optional<PendingArray<std::int64_t, 2>> array;
  without_lock([&] {
    const arma::SizeMat size = drem::connection_indices_size(len, row, diagonal);
    array.emplace(std::array<std::size_t, 2>{size.n_rows, size.n_cols});
    // Rows and columns are swapped on purpose: a column-major k x 2 matrix over a C-ordered (2, k)
    // buffer makes column 0 the array's row indices and column 1 its column indices. strict=true
    // keeps the matrix tied to this buffer.
    arma::Mat<arma::s64> pairs(reinterpret_cast<arma::s64*>(array->data()), size.n_cols,
                               size.n_rows, /*copy_aux_mem=*/false, /*strict=*/true);
    drem::write_connection_indices(len, row, diagonal, pairs);
  });
  // The buffer becomes a NumPy array only here, with the lock taken back; from then on the array
  // owns it.
  return std::move(*array).to_python();
}

}  // namespace

// The defaults set the Python signatures: row=-1 returns both index rows, diagonal=False leaves
// out self-pairs, and full=True keeps the directed n*n layout.
void bind_adjacency(nb::module_& m) {
  using namespace nb::literals;
  // Two integer operations keep the lock: releasing and taking it back would
  // cost more than the call itself (about 40 ns of 80) and free no other thread.
  m.def("choose_two", &drem::choose_two, "n"_a, choose_two_doc);
  m.def("n_connections", &drem::n_connections, "n"_a, "diagonal"_a = false, n_connections_doc);
  m.def("connection_indices", &connection_indices, "len"_a, "row"_a = -1,
        "diagonal"_a = false, connection_indices_doc);
  // kernel() wraps the routines that work on arrays, so their work runs without the interpreter
  // lock, as convert.h describes.
  m.def("code_connections", kernel(&drem::code_connections), "v"_a, code_connections_doc);
  m.def("fold_directed_network", kernel(&drem::fold_directed_network), "v"_a,
        "diagonal"_a = false, fold_directed_network_doc);
  m.def("network_to_vector", kernel(&drem::network_to_vector), "x"_a, "full"_a = true,
        "diagonal"_a = false, network_to_vector_doc);
  m.def("connection_names", kernel(&drem::connection_names), "v"_a, "diagonal"_a = false,
        connection_names_doc);
}

}  // namespace drem::py
