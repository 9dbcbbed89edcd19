// Pair counts, the upper-triangle order and connection vectors.
//
// Pairs (i, j) of n codes are enumerated column by column (j ascending), rows
// i ascending up to j - 1, or up to j with the diagonal: pair (i, j) sits at
// j*(j-1)/2 + i, or j*(j+1)/2 + i with the diagonal.
#pragma once

#include <armadillo>

namespace drem {

// n*(n-1)/2 in 32-bit arithmetic; std::overflow_error (naming `caller`) when
// n*(n-1), or n*(n+1) with the diagonal, does not fit a 32-bit signed int.
int checked_pair_count(const char* caller, int n, bool diagonal);

// n*(n-1)/2 (pairs in a set of n elements).
int choose_two(int n);

// Connection columns: n*(n-1)/2, or n*(n+1)/2 with the diagonal.
int n_connections(int n, bool diagonal);

// Upper-triangle index pairs of a len x len matrix: a 2 x k matrix
// [row_idx; col_idx] for row == -1, else a 1 x k matrix holding the row
// indices (row 0), the column indices (row 1) or zeros (any other row).
arma::Mat<arma::s64> connection_indices(int len, int row, bool diagonal);

}  // namespace drem
