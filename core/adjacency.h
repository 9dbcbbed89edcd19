// Pair counts, the upper-triangle order, connection vectors and pair names.
//
// Pairs (i, j) of n codes are enumerated column by column (j ascending), rows
// i ascending up to j - 1, or up to j with the diagonal: pair (i, j) sits at
// j*(j-1)/2 + i, or j*(j+1)/2 + i with the diagonal.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <armadillo>

namespace drem {

// n*(n-1)/2 in 32-bit arithmetic; std::overflow_error (naming `caller`) when
// n*(n-1), or n*(n+1) with the diagonal, does not fit a 32-bit signed int.
int checked_pair_count(const char* caller, int n, bool diagonal);

// The same for the length of a container: lengths past the limit are reported
// as they are, never wrapped into an int first.
int checked_pair_count_of_length(const char* caller, std::size_t n, bool diagonal);

// n*(n-1)/2 (pairs in a set of n elements).
int choose_two(int n);

// Connection columns: n*(n-1)/2, or n*(n+1)/2 with the diagonal.
int n_connections(int n, bool diagonal);

// Upper-triangle index pairs of a len x len matrix: a 2 x k matrix
// [row_idx; col_idx] for row == -1, else a 1 x k matrix holding the row
// indices (row 0), the column indices (row 1) or zeros (any other row).
arma::Mat<arma::s64> connection_indices(int len, int row, bool diagonal);

// The shape of connection_indices(len, row, diagonal), checked as there:
// std::overflow_error for a len past the pair limit, MemoryRequestError for a
// result that cannot be held.
arma::SizeMat connection_indices_size(int len, int row, bool diagonal);

// connection_indices(len, row, diagonal) transposed, written into `pairs` of
// k x (its rows): column r holds result row r, so that `pairs` may lie over
// a C-ordered result buffer. `pairs` must have that shape (std::invalid_argument).
void write_connection_indices(int len, int row, bool diagonal, arma::Mat<arma::s64>& pairs);

// v[i]*v[j] for every pair i < j, in upper-triangle order (empty for fewer
// than two values); std::overflow_error beyond 46341 values.
arma::rowvec code_connections(const arma::vec& v);

// A directed network flattened column by column (v[i + n*j] for i -> j, with
// n = round(sqrt(length)); missing values count as 0, surplus ones are
// ignored) as an undirected connection vector: v[i + n*j] + v[j + n*i] per
// pair, and v[i + n*i] once per code with the diagonal.
arma::rowvec fold_directed_network(const arma::vec& v, bool diagonal);

// All entries of x in column-major order (full), or its upper triangle in
// upper-triangle order: with the diagonal for any shape, without it only for
// a square x of at least two rows (else Armadillo's trimatu() error).
arma::rowvec network_to_vector(arma::mat x, bool full, bool diagonal);

// "a & b" for every pair of names in upper-triangle order;
// std::overflow_error beyond 46341 names (46340 with the diagonal).
std::vector<std::string> connection_names(const std::vector<std::string>& v, bool diagonal);

}  // namespace drem
