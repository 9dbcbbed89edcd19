#include "convert.h"

#include <algorithm>

namespace drem::py {

arma::mat matrix_from_array(const MatrixArg& array) {
  const std::size_t rows = array.shape(0), cols = array.shape(1);
  arma::mat matrix(rows, cols, arma::fill::none);
  if (matrix.n_elem > 0) transpose_into(array.data(), rows, cols, matrix.memptr());
  return matrix;
}

arma::vec vector_from_array(const VectorArg& array) {
  arma::vec vector(array.shape(0), arma::fill::none);
  std::copy_n(array.data(), vector.n_elem, vector.memptr());
  return vector;
}

PendingArray<double, 2> array_from_matrix(const arma::mat& matrix) {
  PendingArray<double, 2> array({matrix.n_rows, matrix.n_cols});
  transpose_into(matrix.memptr(), matrix.n_cols, matrix.n_rows, array.data());
  return array;
}

const arma::Col<arma::s64> index_vector_over(const IndexArg& array) {
  if (array.shape(0) == 0) return arma::Col<arma::s64>();
  // int64_t and Armadillo's s64 are distinct types of the same width.
  auto* data = reinterpret_cast<arma::s64*>(const_cast<std::int64_t*>(array.data()));
  return arma::Col<arma::s64>(data, array.shape(0), /*copy_aux_mem=*/false, /*strict=*/true);
}

const arma::vec vector_view(const VectorArg& array) {
  if (array.shape(0) == 0) return arma::vec();
  return arma::vec(const_cast<double*>(array.data()), array.shape(0), false, true);
}

RowsResult::RowsResult(std::size_t p, std::size_t q)
    : array({p, q}), rows(array.data(), q, p, /*copy_aux_mem=*/false, /*strict=*/true) {}

}  // namespace drem::py
