// The extension module drem._engine: the analysis layer's own kernels, beside
// the numerics of _drem.
//
// The boundary (docs/reference.md, "How the analysis layer meets its engine"):
// drem's Python modules check every argument users pass, number the key
// columns as int64 codes, decide the order lines are read in and build the
// code matrix; the functions here take those plain arrays and do the work that
// grows with the lines, without the interpreter lock. They check the arrays'
// consistency (lengths, index ranges) and raise ValueError / IndexError, which
// the analysis layer never triggers; they never see a DataFrame.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>

#include "accumulation.h"
#include "distributions.h"
#include "grouping.h"
#include "moments.h"
#include "permutation.h"
#include "kernel.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// Rejects a normalization count outside 0..2 before any work starts, naming the caller; nanobind
// raises std::invalid_argument as ValueError.
void require_normalizations(const char* function, int normalizations) {
  if (normalizations < 0 || normalizations > 2) {
    throw std::invalid_argument(std::string(function) + ": normalizations must be 0, 1 or 2");
  }
}

constexpr const char* accumulate_networks_doc =
    "Unit networks (units x connections) from per-line codes (codes x lines: uint8 "
    "presence or float64 values), walked once conversation by conversation.";

// One instantiation per code element type, uint8 presence or float64 values. The model name and
// the memory requirement are dealt with while the lock is still held, before the result buffer is
// allocated.
template <typename Code>
drem::py::MatrixResult accumulate_networks(const drem::py::RowsArg<Code>& codes,
                                           const drem::py::IndexArg& walk,
                                           const drem::py::IndexArg& conversation,
                                           const drem::py::IndexArg& unit, std::size_t n_units,
                                           const std::string& model, int window, double alpha) {
  using namespace drem::py;
  // The model name is resolved here, so an unknown name throws before anything is allocated or the
  // lock is released.
  const drem::AccumulationSettings settings{drem::line_model_from_name(model), window, alpha};
  drem::require_network_memory(codes.shape(0), n_units);
  // Each unit's network is written straight into its row of the new array.
  RowsResult result(n_units, drem::network_pairs(codes.shape(0)));
  // The arrays are read in place, without the lock: nanobind holds them until the call returns.
  without_lock([&] {
    // The codes x lines argument is seen as a lines x codes matrix, one column per code.
    // result.rows is a connections x units matrix, one column per unit network. Both are views, so
    // nothing is transposed; only a misaligned argument is copied.
    drem::accumulate_networks(columns_over_rows(codes), index_vector_over(walk),
                              index_vector_over(conversation), index_vector_over(unit), settings,
                              result.rows);
  });
  // The filled buffer becomes a NumPy array only after the lock is back.
  return std::move(result).to_python();
}

template <typename Code>
void def_accumulate_networks(nb::module_& m) {
  // noconvert stops nanobind from converting the codes array's dtype. A uint8 array matches only
  // the uint8 overload and a float64 array only the float64 one; other dtypes match neither.
  m.def("accumulate_networks", &accumulate_networks<Code>, "codes"_a.noconvert(), "walk"_a,
        "conversation"_a, "unit"_a, "n_units"_a, "model"_a, "window"_a, "alpha"_a,
        accumulate_networks_doc);
}

constexpr const char* accumulate_counts_doc =
    "The response model's unit networks over presence codes (codes x lines, uint8; at most "
    "64 codes) as counts: units x connections, in the narrowest of uint8, uint16 and uint32 "
    "that holds the most lines of any unit.";

// Builds the counts for one element width; accumulate_counts picks Count so that no unit's count
// can overflow it.
template <typename Count>
nb::object counts_array(const drem::py::RowsArg<unsigned char>& codes,
                        const drem::py::IndexArg& walk, const drem::py::IndexArg& conversation,
                        const drem::py::IndexArg& unit, std::size_t n_units, int window) {
  using namespace drem::py;
  // network_pairs gives the number of connection columns for this many codes, which is the width
  // of every unit's row.
  const std::size_t pairs = drem::network_pairs(codes.shape(0));
  PendingArray<Count, 2> array({n_units, pairs});
  // Each unit's counts are written straight into its row of the new array.
  arma::Mat<Count> rows(array.data(), pairs, n_units, /*copy_aux_mem=*/false, /*strict=*/true);
  // Same pattern as accumulate_networks: arguments are read in place, and each unit's counts fill
  // one column of rows, which is one row of the array.
  without_lock([&] {
    drem::accumulate_response_counts(columns_over_rows(codes), index_vector_over(walk),
                                     index_vector_over(conversation), index_vector_over(unit),
                                     window, rows);
  });
  // The return type is nb::object because the element type differs between the three
  // instantiations.
  return std::move(array).to_python();
}

// Picks the narrowest count type from the most lines any unit has, since a count never exceeds its
// unit's lines. For example, a unit with 300 lines rules out uint8 (at most 255) and gives uint16.
nb::object accumulate_counts(const drem::py::RowsArg<unsigned char>& codes,
                             const drem::py::IndexArg& walk, const drem::py::IndexArg& conversation,
                             const drem::py::IndexArg& unit, std::size_t n_units, int window) {
  using namespace drem::py;
  // Checked before the width scan and before any buffer is allocated.
  drem::require_network_memory(codes.shape(0), n_units);
  // No count exceeds the lines of its unit.
  const arma::uword most =
      without_lock([&] { return drem::largest_unit_lines(index_vector_over(unit), n_units); });
  if (most <= std::numeric_limits<std::uint8_t>::max()) {
    return counts_array<std::uint8_t>(codes, walk, conversation, unit, n_units, window);
  }
  if (most <= std::numeric_limits<std::uint16_t>::max()) {
    return counts_array<std::uint16_t>(codes, walk, conversation, unit, n_units, window);
  }
  // A most above 65535 falls through to uint32.
  return counts_array<std::uint32_t>(codes, walk, conversation, unit, n_units, window);
}

constexpr const char* accumulate_directed_doc =
    "The directed response model's unit networks (units x k*k ordered pairs, pair (a, b) at "
    "a + k*b) from per-line codes (codes x lines: uint8 presence or float64 values).";

// Directed variant: one column per ordered pair, so (a, b) and (b, a) stay apart. Each unit's
// network is written straight into its row of the result.
template <typename Code>
drem::py::MatrixResult accumulate_directed(const drem::py::RowsArg<Code>& codes,
                                           const drem::py::IndexArg& walk,
                                           const drem::py::IndexArg& conversation,
                                           const drem::py::IndexArg& unit, std::size_t n_units,
                                           int window) {
  using namespace drem::py;
  // Uses the directed size, which is larger than the undirected one for the same codes. It runs
  // before RowsResult allocates.
  drem::require_directed_network_memory(codes.shape(0), n_units);
  // By the docstring, k codes give k*k columns. With 3 codes that is 9 columns, and pair (2, 1)
  // sits at 2 + 3*1 = 5.
  RowsResult result(n_units, drem::directed_connections(codes.shape(0)));
  without_lock([&] {
    drem::accumulate_directed_networks(columns_over_rows(codes), index_vector_over(walk),
                                       index_vector_over(conversation), index_vector_over(unit),
                                       window, result.rows);
  });
  return std::move(result).to_python();
}

template <typename Code>
void def_accumulate_directed(nb::module_& m) {
  // As with accumulate_networks, noconvert makes the codes dtype choose between the two overloads.
  m.def("accumulate_directed", &accumulate_directed<Code>, "codes"_a.noconvert(), "walk"_a,
        "conversation"_a, "unit"_a, "n_units"_a, "window"_a, accumulate_directed_doc);
}

constexpr const char* distribution_doc =
    "Upper-tail probabilities of a distribution, element by element: \"t\" (two-sided, "
    "P(|T| >= |x|), df1), \"chi2\" (P(X >= x), df1) or \"f\" (P(F >= x), df1, df2).";

using VectorResult = drem::py::ResultArray<double, 1>;

// Picks the tail function by name once, then calls it through a plain function pointer for each
// element.
VectorResult distribution_sf(const std::string& name, const drem::py::VectorArg& x,
                             const drem::py::VectorArg& df1, const drem::py::VectorArg& df2) {
  using namespace drem::py;
  const std::size_t n = x.shape(0);
  // Element i reads x[i], df1[i] and df2[i], so all three must have length n. df2 must be passed
  // for "t" and "chi2" too, even though those tails ignore it.
  if (df1.shape(0) != n || df2.shape(0) != n) {
    throw std::invalid_argument("distribution_sf: x, df1 and df2 need the same length");
  }
  // Captureless lambdas convert to this pointer type; they fit the two-argument t and chi-square
  // tails to f_sf's three-argument signature.
  double (*tail)(double, double, double) = nullptr;
  if (name == "t") {
    tail = [](double t, double df, double) { return drem::student_t_two_sided_p(t, df); };
  } else if (name == "chi2") {
    tail = [](double q, double df, double) { return drem::chi_square_sf(q, df); };
  } else if (name == "f") {
    tail = &drem::f_sf;
  } else {
    throw std::invalid_argument("distribution_sf: name must be 't', 'chi2' or 'f', got '" +
                                name + "'");
  }
  // Allocated with the lock held and filled without it.
  PendingArray<double, 1> result({n});
  without_lock([&] {
    // The arguments are read in place through their data pointers; VectorArg guarantees
    // C-contiguous float64.
    const double *xs = x.data(), *d1 = df1.data(), *d2 = df2.data();
    for (std::size_t i = 0; i < n; ++i) result.data()[i] = tail(xs[i], d1[i], d2[i]);
  });
  return std::move(result).to_python();
}

constexpr const char* permuted_doc =
    "A permutation test: (observed statistic per row, relabellings reaching it). kind "
    "\"t\": |Welch's t| of the columns of values (units x variables) between labels 1 and "
    "0 (-1: left out); \"r\": |Pearson's r| of the columns of values with y, y shuffled; "
    "\"group_axis\": |t| on the axis refitted to each relabelling from "
    "rows (units x connections, normalised networks) as drem.project fits its group axis; "
    "\"variable_axis\": |Pearson's r| of y with the axis refitted along C'(y - mean y).";

// Runs one of four permutation routines, chosen by kind. "t" and "group_axis" use labels; "r" and
// "variable_axis" use y. Python passes both either way.
std::pair<VectorResult, drem::py::ResultArray<std::int64_t, 1>> permuted(
    const std::string& kind, const drem::py::RowsArg<double>& values,
    const drem::py::IndexArg& labels, const drem::py::VectorArg& y, int permutations,
    std::uint64_t seed) {
  using namespace drem::py;
  // Held in an optional because PermutationCounts is only produced inside the lambda.
  std::optional<drem::PermutationCounts> counts;
  without_lock([&] {
    // values (units x variables) is seen as a variables x units matrix, one column per unit, over
    // the argument's own memory.
    const arma::mat units = columns_over_rows(values);
    if (kind == "t") {
      counts = drem::permuted_t(units, index_vector_over(labels), permutations, seed);
    } else if (kind == "r") {
      counts = drem::permuted_r(units, vector_view(y), permutations, seed);
    } else if (kind == "group_axis") {
      counts = drem::permuted_group_axis(units, index_vector_over(labels), permutations, seed);
    } else if (kind == "variable_axis") {
      counts = drem::permuted_variable_axis(units, vector_view(y), permutations, seed);
    } else {
      throw std::invalid_argument("permuted: kind must be 't', 'r', 'group_axis' or "
                                  "'variable_axis', got '" + kind + "'");
    }
  });
  // observed and at_least have m entries each, one per tested statistic. Both are copied into
  // fresh buffers so the results share nothing with counts.
  const std::size_t m = counts->observed.n_elem;
  PendingArray<double, 1> observed({m});
  PendingArray<std::int64_t, 1> at_least({m});
  std::copy_n(counts->observed.memptr(), m, observed.data());
  std::copy_n(counts->at_least.memptr(), m, at_least.data());
  // Both arrays are made with the lock held, after the lambda has returned.
  return {std::move(observed).to_python(), std::move(at_least).to_python()};
}

constexpr const char* dense_ranks_doc =
    "Each value's rank among the distinct values (ascending), and each rank's first "
    "position, for int64 values in [low, low + span).";

using IndexResult = drem::py::ResultArray<std::int64_t, 1>;

// Ranks are written straight into the first result's buffer. The second result, the first position
// of each rank, can only be sized once drem::dense_ranks has returned them. low and span pass
// through unchanged.
std::pair<IndexResult, IndexResult> dense_ranks(const drem::py::IndexArg& values, std::int64_t low,
                                                std::size_t span) {
  using namespace drem::py;
  const std::size_t n = values.shape(0);
  // There is one rank per value, so this array's length n is known before the lock is released.
  PendingArray<std::int64_t, 1> ranks({n});
  // The ranks are written straight into the new array.
  arma::Col<arma::s64> rank_column(reinterpret_cast<arma::s64*>(ranks.data()), n,
                                   /*copy_aux_mem=*/false, /*strict=*/true);
  std::optional<PendingArray<std::int64_t, 1>> first;
  without_lock([&] {
    const arma::Col<arma::s64> positions =
        drem::dense_ranks(index_vector_over(values), low, span, rank_column);
    // Made inside the lambda as soon as the number of distinct values is known.
    first.emplace(std::array<std::size_t, 1>{positions.n_elem});
    std::copy_n(positions.memptr(), positions.n_elem, first->data());
  });
  return {std::move(ranks).to_python(), std::move(*first).to_python()};
}

constexpr const char* network_moments_doc =
    "(units whose values are all 0, whether every value as projected is finite, the sum "
    "of the rows as projected, the sum of their outer products or None) of unit networks "
    "(units x connections; uint8, uint16, uint32 or float64), each row normalised "
    "`normalizations` times (0-2) first.";

// The fourth element is the summed outer products only when with_cross is set; otherwise it is
// None.
template <typename T>
std::tuple<std::size_t, bool, VectorResult, nb::object> network_moments(
    const drem::py::RowsArg<T>& networks, int normalizations, bool with_cross) {
  using namespace drem::py;
  // Checked before any pass over the networks.
  require_normalizations("network_moments", normalizations);
  std::optional<drem::NetworkMoments> moments;
  without_lock([&] {
    moments = drem::network_moments(columns_over_rows(networks), normalizations, with_cross);
  });
  nb::object cross = nb::none();
  // array_from_matrix transposes the cross matrix into C order with the lock held. It runs only
  // when the matrix was asked for.
  if (with_cross) cross = array_from_matrix(moments->cross).to_python();
  // The total is copied into a new float64 array; the two scalars go over as Python values.
  return {moments->empty, moments->finite, array_from_vector(moments->total).to_python(),
          cross};
}

constexpr const char* network_coordinates_doc =
    "Unit networks (units x connections; uint8, uint16, uint32 or float64), each row "
    "normalised `normalizations` times (0-2), placed on the axes (connections x dims): "
    "row @ axes - shift, units x dims.";

// Places each normalised unit network on the axes: result row u is normalised row u @ axes -
// shift.
template <typename T>
drem::py::ResultArray<double, 2> network_coordinates(const drem::py::RowsArg<T>& networks,
                                                     int normalizations,
                                                     const drem::py::MatrixArg& axes,
                                                     const drem::py::VectorArg& shift) {
  using namespace drem::py;
  require_normalizations("network_coordinates", normalizations);
  const std::size_t n = networks.shape(0), k = networks.shape(1), dims = axes.shape(1);
  // For example, 3 units over 6 connections on 2 axes need axes of shape (6, 2) and shift of
  // length 2, and give a (3, 2) result.
  if (axes.shape(0) != k || shift.shape(0) != dims) {
    throw std::invalid_argument("network_coordinates: axes must be connections x dims and "
                                "shift of length dims");
  }
  // coordinates, on the next line, is a dims x n view of this buffer, so column u written by the
  // kernel is row u of the result.
  PendingArray<double, 2> result({n, dims});
  // Written straight into the new array: its rows are the columns of a dims x n matrix.
  arma::mat coordinates(result.data(), dims, n, /*copy_aux_mem=*/false, /*strict=*/true);
  without_lock([&] {
    // axes and shift are copied into new Armadillo objects, and axes is transposed to column-major
    // on the way. networks is read in place.
    drem::network_coordinates(columns_over_rows(networks), normalizations,
                              matrix_from_array(axes), vector_from_array(shift), coordinates);
  });
  return std::move(result).to_python();
}

// Registers both network passes for one element type. NB_MODULE calls it for uint8, uint16, uint32
// and double, the element types that accumulate_counts and accumulate_networks return.
template <typename T>
void def_network_passes(nb::module_& m) {
  // With noconvert, networks must already have one of these four dtypes; nanobind picks the
  // overload by dtype.
  m.def("network_moments", &network_moments<T>, "networks"_a.noconvert(), "normalizations"_a,
        "with_cross"_a, network_moments_doc);
  m.def("network_coordinates", &network_coordinates<T>, "networks"_a.noconvert(),
        "normalizations"_a, "axes"_a, "shift"_a, network_coordinates_doc);
}

constexpr const char* scratch_doc =
    "An uninitialised 1-D array of n elements of the given type (\"uint8\", \"int64\" or "
    "\"float64\") over memory from drem's own allocator: large blocks on huge pages, "
    "recently freed ones reused, so that filling it seldom waits for fresh pages.";

// Turned into a NumPy array at once and never written, so it holds whatever the allocator's block
// held. For n = 0, PendingArray still allocates one element, but the shape stays (0,).
template <typename T>
nb::object scratch_of(std::size_t n) {
  return drem::py::PendingArray<T, 1>({n}).to_python();
}

// Any dtype other than the three names raises ValueError before anything is allocated.
nb::object scratch(std::size_t n, const std::string& dtype) {
  if (dtype == "uint8") return scratch_of<std::uint8_t>(n);
  if (dtype == "int64") return scratch_of<std::int64_t>(n);
  if (dtype == "float64") return scratch_of<double>(n);
  throw std::invalid_argument("scratch: dtype must be 'uint8', 'int64' or 'float64', got '" +
                              dtype + "'");
}

}  // namespace

NB_MODULE(_engine, m) {
  m.doc() = "drem's analysis kernels";
  // Each def_ helper adds the overloads of one name together, one per element type, uint8 before
  // float64 where both exist.
  def_accumulate_networks<unsigned char>(m);
  def_accumulate_networks<double>(m);
  m.def("accumulate_counts", &accumulate_counts, "codes"_a.noconvert(), "walk"_a,
        "conversation"_a, "unit"_a, "n_units"_a, "window"_a, accumulate_counts_doc);
  def_accumulate_directed<unsigned char>(m);
  def_accumulate_directed<double>(m);
  m.def("distribution_sf", &distribution_sf, "name"_a, "x"_a, "df1"_a, "df2"_a,
        distribution_doc);
  m.def("permuted", &permuted, "kind"_a, "values"_a, "labels"_a, "y"_a,
        "permutations"_a, "seed"_a, permuted_doc);
  m.def("scratch", &scratch, "n"_a, "dtype"_a, scratch_doc);
  m.def("dense_ranks", &dense_ranks, "values"_a, "low"_a, "span"_a, dense_ranks_doc);
  def_network_passes<std::uint8_t>(m);
  def_network_passes<std::uint16_t>(m);
  def_network_passes<std::uint32_t>(m);
  def_network_passes<double>(m);
}
