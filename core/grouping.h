// Numbering the distinct values of a key column (or of combined key codes)
// in ascending order without hashing or sorting: for values known to lie in a
// range not much longer than the column, one table slot per possible value.
#pragma once

#include <armadillo>

namespace drem {

// Each element's rank among the distinct values of `values` (ascending, from
// 0) written into `ranks` (same length; it may lie over a result buffer), and
// returned: the position of each rank's first occurrence. Every value must lie
// in [low, low + span): std::out_of_range otherwise, naming the first one
// outside. Time and memory O(n + span).
arma::Col<arma::s64> dense_ranks(const arma::Col<arma::s64>& values, arma::s64 low,
                                 arma::uword span, arma::Col<arma::s64>& ranks);

}  // namespace drem
