#include "normalization.h"

#include <algorithm>
#include <cmath>

namespace drem {

namespace {

bool is_usable_norm(double norm) { return norm > 0.0 && std::isfinite(norm); }

// The 2-norm of every row. Squares are summed column by column for all rows
// at once (the memory order); only rows whose direct result is 0 or not
// finite go through Armadillo's own norm, which rescales them.
arma::vec row_norms(const arma::mat& m) {
  arma::vec sums(m.n_rows, arma::fill::zeros);
  for (arma::uword j = 0; j < m.n_cols; ++j) {
    const double* column = m.colptr(j);
    for (arma::uword i = 0; i < m.n_rows; ++i) sums[i] += column[i] * column[i];
  }
  arma::vec norms = arma::sqrt(sums);
  for (arma::uword i = 0; i < m.n_rows; ++i) {
    if (!is_usable_norm(norms[i])) norms[i] = arma::norm(m.row(i), 2);
  }
  return norms;
}

}  // namespace

arma::mat normalize_networks(arma::mat m) {
  const arma::vec norms = row_norms(m);
  // Rows without a usable norm are divided by 1 here and cleared below, so the
  // column loop stays branch-free.
  arma::vec divisors = norms;
  divisors.transform([](double norm) { return is_usable_norm(norm) ? norm : 1.0; });
  for (arma::uword j = 0; j < m.n_cols; ++j) {
    double* column = m.colptr(j);
    // A division, not a multiplication by 1/norm: the quotients are correctly rounded.
    for (arma::uword i = 0; i < m.n_rows; ++i) column[i] /= divisors[i];
  }
  for (arma::uword i = 0; i < m.n_rows; ++i) {
    if (!is_usable_norm(norms[i])) m.row(i).zeros();
  }
  return m;
}

arma::mat scale_networks(arma::mat m) {
  double largest = 0.0;
  for (const double norm : row_norms(m)) {
    if (std::isfinite(norm)) largest = std::max(norm, largest);
  }
  // Rows with a non-finite norm take no part in the maximum but are divided too.
  if (largest > 0.0) m /= largest;
  return m;
}

}  // namespace drem
