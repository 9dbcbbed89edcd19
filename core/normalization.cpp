#include "normalization.h"

#include <algorithm>
#include <cmath>

#include "parallel.h"

namespace drem {

namespace {

bool is_usable_norm(double norm) { return norm > 0.0 && std::isfinite(norm); }

// The norm of `length` consecutive entries: the squares summed in order from
// the first; when that is 0 or not finite, Armadillo's rescaled norm of the
// entries taken as a matrix row (the same code path, so the same bits, as a
// row of a network matrix).
double stored_norm(const double* entries, arma::uword length, double direct) {
  if (is_usable_norm(direct)) return direct;
  const arma::mat row(const_cast<double*>(entries), 1, length, false, true);
  return arma::norm(row.row(0), 2);
}

// Columns whose sums of squares run side by side: their additions overlap in
// the pipeline instead of waiting on one another.
constexpr arma::uword interleaved_columns = 8;

// Columns of one task of a large call.
constexpr arma::uword columns_per_task = 64;
// Below this many entries (about 0.3 ms alone) a call stays on the calling
// thread; from here two threads take 0.6 of the time on an idle machine, and
// no more than one when the other core is busy.
constexpr arma::uword parallel_entries = arma::uword{1} << 18;

// normalize_network_columns for the columns first .. end - 1.
void normalize_column_range(const arma::mat& networks, arma::mat& out, arma::uword first,
                            arma::uword end) {
  const arma::uword length = networks.n_rows;
  for (arma::uword c0 = first; c0 < end; c0 += interleaved_columns) {
    const arma::uword width = std::min(interleaved_columns, end - c0);
    double sums[interleaved_columns] = {};
    if (width == interleaved_columns) {
      const double* column[interleaved_columns];
      for (arma::uword k = 0; k < interleaved_columns; ++k) column[k] = networks.colptr(c0 + k);
      for (arma::uword i = 0; i < length; ++i) {
        for (arma::uword k = 0; k < interleaved_columns; ++k) {
          sums[k] += column[k][i] * column[k][i];
        }
      }
    } else {
      for (arma::uword k = 0; k < width; ++k) {
        const double* column = networks.colptr(c0 + k);
        for (arma::uword i = 0; i < length; ++i) sums[k] += column[i] * column[i];
      }
    }
    for (arma::uword k = 0; k < width; ++k) {
      const double* column = networks.colptr(c0 + k);
      double* target = out.colptr(c0 + k);
      const double norm = stored_norm(column, length, std::sqrt(sums[k]));
      if (is_usable_norm(norm)) {
        // A division, not a multiplication by 1/norm: the quotients are correctly rounded.
        for (arma::uword i = 0; i < length; ++i) target[i] = column[i] / norm;
      } else {
        std::fill_n(target, length, 0.0);
      }
    }
  }
}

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

void normalize_network_columns(const arma::mat& networks, arma::mat& out) {
  if (&out != &networks) out.set_size(networks.n_rows, networks.n_cols);
  if (networks.is_empty()) return;
  // Each column is a task's own: the result does not depend on the threads.
  const arma::uword n_tasks = (networks.n_cols + columns_per_task - 1) / columns_per_task;
  run_tasks(n_tasks, networks.n_elem >= parallel_entries, [&](std::size_t task) {
    const arma::uword first = task * columns_per_task;
    normalize_column_range(networks, out, first, std::min(networks.n_cols, first + columns_per_task));
  });
}

arma::mat normalize_networks(arma::mat m) {
  // Nothing to divide. Rows without columns have no norms to compute either,
  // and an array of 2^31 such rows costs nothing while their norms would not.
  if (m.is_empty()) return m;
  arma::mat networks = m.t();
  normalize_network_columns(networks, networks);
  return networks.t();
}

arma::mat scale_networks(arma::mat m) {
  if (m.is_empty()) return m;  // as in normalize_networks
  double largest = 0.0;
  for (const double norm : row_norms(m)) {
    if (std::isfinite(norm)) largest = std::max(norm, largest);
  }
  // Rows with a non-finite norm take no part in the maximum but are divided too.
  if (largest > 0.0) m /= largest;
  return m;
}

}  // namespace drem
