#include "convert.h"

#include <algorithm>
#include <cstdint>

#include <sys/mman.h>
#include <unistd.h>

namespace drem::py {

void advise_huge_pages([[maybe_unused]] void* data, [[maybe_unused]] std::size_t bytes) {
#ifdef MADV_HUGEPAGE  // Linux only
  // Below a few huge pages the hint gains nothing (the same threshold as NumPy's).
  constexpr std::size_t smallest = std::size_t{4} << 20;
  if (bytes < smallest) return;
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (start + page - 1) / page * page;
  const std::uintptr_t last = (start + bytes) / page * page;
  madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);  // refusal is harmless
#endif
}

arma::mat matrix_from_array(const MatrixArg& array) {
  const std::size_t rows = array.shape(0), cols = array.shape(1);
  arma::mat matrix(rows, cols, arma::fill::none);
  advise_huge_pages(matrix.memptr(), matrix.n_elem * sizeof(double));
  if (matrix.n_elem > 0) transpose_into(array.data(), rows, cols, matrix.memptr());
  return matrix;
}

arma::vec vector_from_array(const VectorArg& array) {
  arma::vec vector(array.shape(0), arma::fill::none);
  advise_huge_pages(vector.memptr(), vector.n_elem * sizeof(double));
  std::copy_n(array.data(), vector.n_elem, vector.memptr());
  return vector;
}

MatrixResult array_from_matrix(const arma::mat& matrix) {
  auto [data, owner] = owned_buffer<double>(matrix.n_elem);
  transpose_into(matrix.memptr(), matrix.n_cols, matrix.n_rows, data);
  return MatrixResult(data, {matrix.n_rows, matrix.n_cols}, owner);
}

VectorResult array_from_vector(const arma::Mat<double>& vector) {
  auto [data, owner] = owned_buffer<double>(vector.n_elem);
  std::copy_n(vector.memptr(), vector.n_elem, data);
  return VectorResult(data, {vector.n_elem}, owner);
}

}  // namespace drem::py
