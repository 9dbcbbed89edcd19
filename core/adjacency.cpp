#include "adjacency.h"

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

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

}  // namespace

int checked_pair_count(const char* caller, int n, bool diagonal) {
  const PairCountRange range = pair_count_range(diagonal);
  if (n < range.lowest || n > range.highest) {
    throw std::overflow_error(
        std::string(caller) + ": n = " + std::to_string(n) + " is outside [" +
        std::to_string(range.lowest) + ", " + std::to_string(range.highest) +
        "]; " + (diagonal ? "n*(n+1)" : "n*(n-1)") +
        " must fit a 32-bit signed integer");
  }
  return diagonal ? n * (n + 1) / 2 : n * (n - 1) / 2;
}

int choose_two(int n) { return checked_pair_count("choose_two", n, false); }

int n_connections(int n, bool diagonal) {
  return checked_pair_count("n_connections", n, diagonal);
}

arma::Mat<arma::s64> connection_indices(int len, int row, bool diagonal) {
  const int k = checked_pair_count("connection_indices", len, diagonal);
  const bool both_rows = row == -1;
  const arma::uword n_rows = both_rows ? 2 : 1;
  // A row other than -1, 0 and 1 selects nothing, and a negative len has a
  // pair count (from the formula) but no pairs: zeros either way.
  const bool writes_pairs = len >= 0 && (both_rows || row == 0 || row == 1);
  if (!writes_pairs) return arma::Mat<arma::s64>(n_rows, k, arma::fill::zeros);

  arma::Mat<arma::s64> out(n_rows, k, arma::fill::none);  // every entry is written below
  const int diagonal_offset = diagonal ? 0 : 1;
  arma::uword p = 0;
  for (int j = 0; j < len; ++j) {
    for (int i = 0; i <= j - diagonal_offset; ++i, ++p) {
      if (both_rows) {
        out.at(0, p) = i;
        out.at(1, p) = j;
      } else {
        out.at(0, p) = row == 0 ? i : j;
      }
    }
  }
  return out;
}

}  // namespace drem
