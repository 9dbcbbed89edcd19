#include "adjacency.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "memory.h"

namespace drem {

namespace {

// The valid n for the 32-bit product n*(n-1) (or n*(n+1) with the diagonal).
struct PairCountRange {
  int lowest;
  int highest;
};

constexpr PairCountRange pair_count_range(bool diagonal) {
  // 46341*46340 = 2147441940 fits; 46342*46341 does not.
  return diagonal ? PairCountRange{-46341, 46340} : PairCountRange{-46340, 46341};
}

[[noreturn]] void throw_pair_count_overflow(const char* caller, const std::string& n,
                                            bool diagonal) {
  const PairCountRange range = pair_count_range(diagonal);
  throw std::overflow_error(std::string(caller) + ": n = " + n + " is outside [" +
                            std::to_string(range.lowest) + ", " +
                            std::to_string(range.highest) + "]; " +
                            (diagonal ? "n*(n+1)" : "n*(n-1)") +
                            " must fit a 32-bit signed integer");
}

// Entries of `a` at trimatu_ind(size(a), k), in the order Armadillo lists
// them (column by column, rows ascending); its bounds check rejects k = 1 for
// a matrix of fewer than two columns.
arma::rowvec entries_at_trimatu_ind(const arma::mat& a, arma::sword k) {
  return a.elem(arma::trimatu_ind(arma::size(a), k)).t();
}

// The same positions for k = 0 or 1, copied column by column without an index
// list (column j holds min(j + 1 - k, rows) of them); the caller has checked
// the shape for k = 1.
arma::rowvec upper_triangle_by_columns(const arma::mat& a, arma::uword k) {
  // Nothing to copy; an empty matrix may still have 2^40 columns to walk.
  if (a.is_empty()) return arma::rowvec();
  const auto column_length = [&](arma::uword j) { return std::min(j + 1 - k, a.n_rows); };
  arma::uword total = 0;
  for (arma::uword j = 0; j < a.n_cols; ++j) total += column_length(j);
  arma::rowvec out(total, arma::fill::none);  // every entry is written below
  double* next = out.memptr();
  for (arma::uword j = 0; j < a.n_cols; ++j) next = std::copy_n(a.colptr(j), column_length(j), next);
  return out;
}

// A generous estimate of the memory the k pair names of `v` take in the larger
// of their two forms, here and as Python strs: per name a std::string, or a str
// object and its list slot; per byte of text up to 4 bytes in the str.
std::size_t names_bytes(const std::vector<std::string>& v, int k, bool diagonal) {
  constexpr std::size_t per_name = std::max<std::size_t>(sizeof(std::string) + 1, 80 + sizeof(void*));
  constexpr std::size_t per_byte = 4;
  std::size_t text = 0;
  for (const std::string& name : v) text += name.size();
  // Each name is part of n - 1 pairs, or n + 1 (its own twice) with the diagonal.
  const std::size_t uses = diagonal ? v.size() + 1 : std::max<std::size_t>(v.size(), 1) - 1;
  const std::size_t pair_text = saturating_product(text, uses) + 3 * static_cast<std::size_t>(k);
  return per_name * k + saturating_product(pair_text, per_byte);
}

}  // namespace

int checked_pair_count(const char* caller, int n, bool diagonal) {
  const PairCountRange range = pair_count_range(diagonal);
  if (n < range.lowest || n > range.highest) {
    throw_pair_count_overflow(caller, std::to_string(n), diagonal);
  }
  return diagonal ? n * (n + 1) / 2 : n * (n - 1) / 2;
}

int checked_pair_count_of_length(const char* caller, std::size_t n, bool diagonal) {
  if (n > static_cast<std::size_t>(pair_count_range(diagonal).highest)) {
    throw_pair_count_overflow(caller, std::to_string(n), diagonal);
  }
  return checked_pair_count(caller, static_cast<int>(n), diagonal);
}

int choose_two(int n) { return checked_pair_count("choose_two", n, false); }

int n_connections(int n, bool diagonal) {
  return checked_pair_count("n_connections", n, diagonal);
}

arma::SizeMat connection_indices_size(int len, int row, bool diagonal) {
  const int k = checked_pair_count("connection_indices", len, diagonal);
  const arma::uword n_rows = row == -1 ? 2 : 1;
  // Near the count limit the result alone is 17 GB.
  require_memory("connection_indices", n_rows * k * sizeof(arma::s64));
  return arma::SizeMat(n_rows, k);
}

void write_connection_indices(int len, int row, bool diagonal, arma::Mat<arma::s64>& pairs) {
  const arma::SizeMat size = connection_indices_size(len, row, diagonal);
  if (pairs.n_rows != size.n_cols || pairs.n_cols != size.n_rows) {
    throw std::invalid_argument("write_connection_indices: pairs must be k x (result rows)");
  }
  // A row other than -1, 0 and 1 selects nothing, and a negative len has a
  // pair count (from the formula) but no pairs: zeros either way.
  // No pairs: nothing to write (and no column to point into).
  if (pairs.is_empty()) return;
  const bool rows_wanted = row == -1 || row == 0, cols_wanted = row == -1 || row == 1;
  if (len < 0 || !(rows_wanted || cols_wanted)) {
    pairs.zeros();
    return;
  }
  // Column j of the matrix contributes its rows 0 .. j - 1 (0 .. j with the
  // diagonal): a run of ascending row indices and a run of j's, each written
  // in one pass of its own (vectorised; no branch per pair).
  arma::s64* row_out = rows_wanted ? pairs.colptr(0) : nullptr;
  arma::s64* col_out = cols_wanted ? pairs.colptr(row == -1 ? 1 : 0) : nullptr;
  const int diagonal_offset = diagonal ? 0 : 1;
  arma::uword p = 0;
  for (int j = 0; j < len; ++j) {
    const arma::uword run = static_cast<arma::uword>(j + 1 - diagonal_offset);
    if (row_out != nullptr) {
      for (arma::uword i = 0; i < run; ++i) row_out[p + i] = static_cast<arma::s64>(i);
    }
    if (col_out != nullptr) std::fill_n(col_out + p, run, static_cast<arma::s64>(j));
    p += run;
  }
}

arma::Mat<arma::s64> connection_indices(int len, int row, bool diagonal) {
  const arma::SizeMat size = connection_indices_size(len, row, diagonal);
  arma::Mat<arma::s64> pairs(size.n_cols, size.n_rows, arma::fill::none);
  write_connection_indices(len, row, diagonal, pairs);
  // Armadillo transposes a matrix without elements through references into
  // its (null) memory, which is undefined behaviour: no pairs, no transpose.
  if (pairs.n_elem == 0) return arma::Mat<arma::s64>(size.n_rows, size.n_cols);
  return pairs.t();
}

arma::rowvec code_connections(const arma::vec& v) {
  const int k = checked_pair_count_of_length("code_connections", v.n_elem, false);
  require_result_memory("code_connections", sizeof(double) * k);
  arma::rowvec out(k, arma::fill::none);  // every entry is written below
  arma::uword p = 0;
  for (arma::uword j = 1; j < v.n_elem; ++j) {
    for (arma::uword i = 0; i < j; ++i, ++p) out[p] = v[i] * v[j];
  }
  return out;
}

arma::rowvec fold_directed_network(const arma::vec& v, bool diagonal) {
  const auto n = static_cast<arma::uword>(std::round(std::sqrt(static_cast<double>(v.n_elem))));
  // Column by column, as flattened; reshape pads a short v with zeros.
  const arma::mat directed = arma::reshape(v, n, n);
  arma::mat folded = directed + directed.t();
  if (diagonal) folded.diag() = directed.diag();  // a self-connection counts once
  return entries_at_trimatu_ind(folded, diagonal ? 0 : 1);
}

arma::rowvec network_to_vector(arma::mat x, bool full, bool diagonal) {
  if (full) return arma::rowvec(x.memptr(), x.n_elem);  // column-major order
  if (diagonal) return upper_triangle_by_columns(x, 0);
  // trimatu() rejects an x that is not square or has no entry above the
  // diagonal; in place it only clears the lower triangle, which is not read.
  x = arma::trimatu(x, 1);
  return upper_triangle_by_columns(x, 1);
}

std::vector<std::string> connection_names(const std::vector<std::string>& v, bool diagonal) {
  const int k = checked_pair_count_of_length("connection_names", v.size(), diagonal);
  require_result_memory("connection_names", names_bytes(v, k, diagonal));
  std::vector<std::string> names(k);
  const std::size_t diagonal_offset = diagonal ? 0 : 1;
  std::size_t p = 0;
  for (std::size_t j = 0; j < v.size(); ++j) {
    for (std::size_t i = 0; i + diagonal_offset <= j; ++i, ++p) {
      std::string& name = names[p];
      name.reserve(v[i].size() + 3 + v[j].size());
      name.append(v[i]).append(" & ").append(v[j]);
    }
  }
  return names;
}

}  // namespace drem
