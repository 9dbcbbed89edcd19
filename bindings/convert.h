// Boundary conversions between NumPy arrays and Armadillo values.
//
// Arguments are declared writable, C-contiguous float64 arrays on the CPU;
// nanobind converts other dtypes and layouts through NumPy first. Every
// argument is copied into a new Armadillo object and every result copied into a
// new NumPy buffer owned by the returned array, so the caller's arrays are never
// touched and results share memory with nothing.
#pragma once

#include <cstdint>
#include <new>
#include <type_traits>

#include <armadillo>
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

namespace drem::py {

namespace nb = nanobind;

using MatrixArg = nb::ndarray<double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using VectorArg = nb::ndarray<double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using MatrixResult = nb::ndarray<nb::numpy, double, nb::ndim<2>>;
using VectorResult = nb::ndarray<nb::numpy, double, nb::ndim<1>>;
using IndexResult = nb::ndarray<nb::numpy, std::int64_t, nb::ndim<2>>;

// A (p, q) array as a new p x q matrix.
arma::mat matrix_from_array(const MatrixArg& array);

// A length-n array as a new column vector.
arma::vec vector_from_array(const VectorArg& array);

// A p x q matrix as a new (p, q) float64 array.
MatrixResult array_from_matrix(const arma::mat& matrix);

// A column or row vector of n elements as a new (n,) float64 array.
VectorResult array_from_vector(const arma::Mat<double>& vector);

// A p x q matrix of 64-bit integers as a new (p, q) int64 array (unsigned
// values go over bit for bit).
template <typename Integer>
IndexResult index_array_from_matrix(const arma::Mat<Integer>& matrix);

// Row-major rows x cols `source` written as row-major cols x rows into `target`,
// in cache-sized tiles: both directions of the boundary copy are transposes.
template <typename T>
void transpose_into(const T* source, std::size_t rows, std::size_t cols, T* target);

// ---------------------------------------------------------------------------

template <typename T>
void transpose_into(const T* source, std::size_t rows, std::size_t cols, T* target) {
  // Nothing to copy; an array without elements may still have 2^40 rows to tile.
  if (rows == 0 || cols == 0) return;
  // Tiles of 512 along the longer side by 4 across the shorter one, the short
  // side innermost: one array is walked in a few long sequential streams, the
  // other in short runs of consecutive elements. On tall and wide blocks this
  // is about twice as fast as square tiles.
  constexpr std::size_t long_side = 512, short_side = 4;
  const bool tall = rows >= cols;
  const std::size_t n_long = tall ? rows : cols, n_short = tall ? cols : rows;
  // Element (r, c) is source[r * cols + c] and target[c * rows + r].
  const std::size_t source_long = tall ? cols : 1, source_short = tall ? 1 : cols;
  const std::size_t target_long = tall ? 1 : rows, target_short = tall ? rows : 1;
  for (std::size_t l0 = 0; l0 < n_long; l0 += long_side) {
    const std::size_t l1 = std::min(n_long, l0 + long_side);
    for (std::size_t s0 = 0; s0 < n_short; s0 += short_side) {
      const std::size_t s1 = std::min(n_short, s0 + short_side);
      for (std::size_t l = l0; l < l1; ++l) {
        for (std::size_t s = s0; s < s1; ++s) {
          target[l * target_long + s * target_short] = source[l * source_long + s * source_short];
        }
      }
    }
  }
}

// A new buffer of `count` elements, from the allocator behind every matrix,
// owned by a capsule that frees it.
template <typename T>
std::pair<T*, nb::capsule> owned_buffer(std::size_t count) {
  void* block = drem::allocate_block(std::max<std::size_t>(count, 1) * sizeof(T));
  if (block == nullptr) throw std::bad_alloc();
  try {
    nb::capsule owner(block, [](void* p) noexcept { drem::release_block(p); });
    return {static_cast<T*>(block), std::move(owner)};
  } catch (...) {
    drem::release_block(block);
    throw;
  }
}

template <typename Integer>
IndexResult index_array_from_matrix(const arma::Mat<Integer>& matrix) {
  static_assert(std::is_integral_v<Integer> && sizeof(Integer) == sizeof(std::int64_t),
                "index arrays hold 64-bit integers");
  auto [data, owner] = owned_buffer<std::int64_t>(matrix.n_elem);
  transpose_into(reinterpret_cast<const std::int64_t*>(matrix.memptr()), matrix.n_cols,
                 matrix.n_rows, data);
  return IndexResult(data, {matrix.n_rows, matrix.n_cols}, owner);
}

}  // namespace drem::py
