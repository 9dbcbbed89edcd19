// Boundary conversions between NumPy arrays and Armadillo values.
//
// Arguments are declared writable, C-contiguous float64 arrays on the CPU;
// nanobind converts other dtypes and layouts through NumPy first. Every
// argument is copied into a new Armadillo object and every result copied into a
// new buffer that the returned NumPy array owns, so the caller's arrays are never
// touched and results share memory with nothing. The copies need no Python
// object: they run without the interpreter lock (see kernel.h), and a result
// buffer becomes a NumPy array afterwards, with the lock (PendingArray): made
// directly by NumPy over the buffer, which it then owns.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include <armadillo>
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include "allocation.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace drem::py {

namespace nb = nanobind;

using MatrixArg = nb::ndarray<double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using VectorArg = nb::ndarray<double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
// A NumPy array of T with Dims dimensions, returned by a binding: Python sees
// it, signatures included, exactly as an nb::ndarray<nb::numpy, T, ...> result.
template <typename T, std::size_t Dims>
class ResultArray : public nb::object {
 public:
  static constexpr auto Name =
      nb::detail::make_caster<nb::ndarray<nb::numpy, T, nb::ndim<Dims>>>::Name;
  explicit ResultArray(nb::object array) : nb::object(std::move(array)) {}
};
using MatrixResult = ResultArray<double, 2>;
// Arguments read in place (the analysis layer's own kernels): read-only arrays
// are accepted, and nothing is copied.
template <typename T>
using RowsArg = nb::ndarray<const T, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using IndexArg = nb::ndarray<const std::int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// The element types of result arrays.
enum class ResultElement { float64, int64, uint8, uint16, uint32 };

// A new C-ordered, writable NumPy array of `element`s with the `dims` extents
// `shape` over `block` (from drem::allocate_block), which it owns from now on:
// the block is released with the array, or at once when no array can be made
// (then the Python error is thrown). The lock must be held.
nb::object owning_numpy_array(void* block, ResultElement element, std::size_t dims,
                              const std::size_t* shape);

// The Python string of a dict key, a string literal: made (interned) on first
// use and kept, so that results with the same keys share them. The lock must
// be held.
nb::handle dict_key(const char* key);

// A filled result buffer of the given shape, not yet a Python object: made and
// filled without the interpreter lock, handed to NumPy with it by to_python().
template <typename T, std::size_t Dims>
class PendingArray {
  static_assert(std::is_same_v<T, double> || std::is_same_v<T, std::int64_t> ||
                    std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint16_t> ||
                    std::is_same_v<T, std::uint32_t>,
                "result arrays hold float64, int64 or unsigned count elements");

 public:
  explicit PendingArray(const std::array<std::size_t, Dims>& shape);
  T* data() { return block_.get(); }
  // The NumPy array that owns the buffer from now on (the lock must be held).
  ResultArray<T, Dims> to_python() &&;

 private:
  struct Release {
    void operator()(T* block) const noexcept { drem::release_block(block); }
  };
  std::unique_ptr<T, Release> block_;
  std::array<std::size_t, Dims> shape_;
};

// Whether an argument's elements lie on their natural boundary. A NumPy array
// need not be aligned (a view of bytes at an odd offset, an unpickled buffer):
// then its elements are never read in place, only its bytes copied (memcpy)
// into a new Armadillo object.
template <typename T>
bool is_aligned(const T* data) {
  return reinterpret_cast<std::uintptr_t>(data) % alignof(T) == 0;
}

// A (p, q) array as a new p x q matrix.
arma::mat matrix_from_array(const MatrixArg& array);

// A length-n array as a new column vector.
arma::vec vector_from_array(const VectorArg& array);

// A p x q matrix as a new (p, q) float64 array.
PendingArray<double, 2> array_from_matrix(const arma::mat& matrix);

// A column or row vector of n elements (of any number type) as a new (n,)
// float64 array, each element converted as it is copied.
template <typename Element>
PendingArray<double, 1> array_from_vector(const arma::Mat<Element>& vector);

// The rows of a (p, q) array as the columns of a q x p matrix over the array's
// own memory: C order is column-major order transposed, so nothing moves (the
// routines of large arrays read their rows where they lie, without the
// transposing copy of matrix_from_array). Valid while the array lives; never
// written. For MatrixArg and RowsArg<T> arguments.
template <typename Array, typename T = std::remove_const_t<typename Array::Scalar>>
const arma::Mat<T> columns_over_rows(const Array& array);

// A length-n int64 array as an n-element column over the array's own memory.
const arma::Col<arma::s64> index_vector_over(const IndexArg& array);

// A length-n array as an n-element column over the array's own memory, as above.
const arma::vec vector_view(const VectorArg& array);

// A new (p, q) float64 array, not yet a Python object, and over its buffer the
// q x p matrix `rows` whose column i is row i of the array: what is written
// into `rows` (without the lock) is the array's content. `rows` cannot be resized.
struct RowsResult {
  RowsResult(std::size_t p, std::size_t q);
  MatrixResult to_python() && { return std::move(array).to_python(); }

  PendingArray<double, 2> array;
  arma::mat rows;
};

// A p x q matrix of 64-bit integers as a new (p, q) int64 array (unsigned
// values go over bit for bit).
template <typename Integer>
PendingArray<std::int64_t, 2> index_array_from_matrix(const arma::Mat<Integer>& matrix);

// Row-major rows x cols `source` written as row-major cols x rows into `target`,
// in cache-sized tiles: both directions of the boundary copy are transposes.
template <typename T>
void transpose_into(const T* source, std::size_t rows, std::size_t cols, T* target);

// ---------------------------------------------------------------------------

// A 4 x 4 tile: element (r, c) is source[r * source_stride + c] and goes to
// target[c * target_stride + r]. Elements of 8 bytes go through SSE2
// registers, two 2 x 2 blocks at a time (plain copies of the bits).
template <typename T>
void transpose_tile(const T* source, std::size_t source_stride, T* target,
                    std::size_t target_stride) {
#if defined(__SSE2__)
  if constexpr (sizeof(T) == 8) {
    for (std::size_t r = 0; r < 4; r += 2) {
      for (std::size_t c = 0; c < 4; c += 2) {
        const __m128i upper = _mm_loadu_si128(
            reinterpret_cast<const __m128i*>(source + r * source_stride + c));
        const __m128i lower = _mm_loadu_si128(
            reinterpret_cast<const __m128i*>(source + (r + 1) * source_stride + c));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(target + c * target_stride + r),
                         _mm_unpacklo_epi64(upper, lower));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(target + (c + 1) * target_stride + r),
                         _mm_unpackhi_epi64(upper, lower));
      }
    }
    return;
  }
#endif
  for (std::size_t c = 0; c < 4; ++c) {
    for (std::size_t r = 0; r < 4; ++r) target[c * target_stride + r] = source[r * source_stride + c];
  }
}

template <typename T>
void transpose_into(const T* source, std::size_t rows, std::size_t cols, T* target) {
  // Nothing to copy; an array without elements may still have 2^40 rows to tile.
  if (rows == 0 || cols == 0) return;
  // 4 x 4 tiles in strips of 512 along the longer side, walked across the
  // shorter side strip by strip: one array is walked in a few long sequential
  // streams, the other in short runs of consecutive elements. On tall and wide
  // blocks this is about twice as fast as square tiles, and the register tiles
  // add 10-20% on large blocks, more on small ones.
  constexpr std::size_t tile = 4, strip = 512;
  const std::size_t tiled_rows = rows / tile * tile, tiled_cols = cols / tile * tile;
  const auto copy_tile = [&](std::size_t r, std::size_t c) {
    transpose_tile(source + r * cols + c, cols, target + c * rows + r, rows);
  };
  if (rows >= cols) {
    for (std::size_t r0 = 0; r0 < tiled_rows; r0 += strip) {
      const std::size_t r1 = std::min(tiled_rows, r0 + strip);
      for (std::size_t c = 0; c < tiled_cols; c += tile) {
        for (std::size_t r = r0; r < r1; r += tile) copy_tile(r, c);
      }
    }
  } else {
    for (std::size_t c0 = 0; c0 < tiled_cols; c0 += strip) {
      const std::size_t c1 = std::min(tiled_cols, c0 + strip);
      for (std::size_t r = 0; r < tiled_rows; r += tile) {
        for (std::size_t c = c0; c < c1; c += tile) copy_tile(r, c);
      }
    }
  }
  // The last cols % 4 columns of the tiled rows, then the last rows % 4 rows.
  for (std::size_t r = 0; r < tiled_rows; ++r) {
    for (std::size_t c = tiled_cols; c < cols; ++c) target[c * rows + r] = source[r * cols + c];
  }
  for (std::size_t r = tiled_rows; r < rows; ++r) {
    for (std::size_t c = 0; c < cols; ++c) target[c * rows + r] = source[r * cols + c];
  }
}

template <typename T, std::size_t Dims>
PendingArray<T, Dims>::PendingArray(const std::array<std::size_t, Dims>& shape) : shape_(shape) {
  std::size_t count = 1;
  for (std::size_t extent : shape) count *= extent;  // the elements of an existing object
  block_.reset(static_cast<T*>(drem::allocate_block(std::max<std::size_t>(count, 1) * sizeof(T))));
  if (!block_) throw std::bad_alloc();
}

template <typename T, std::size_t Dims>
ResultArray<T, Dims> PendingArray<T, Dims>::to_python() && {
  constexpr ResultElement element = std::is_same_v<T, double>          ? ResultElement::float64
                                    : std::is_same_v<T, std::int64_t>  ? ResultElement::int64
                                    : std::is_same_v<T, std::uint8_t>  ? ResultElement::uint8
                                    : std::is_same_v<T, std::uint16_t> ? ResultElement::uint16
                                                                       : ResultElement::uint32;
  return ResultArray<T, Dims>(owning_numpy_array(block_.release(), element, Dims, shape_.data()));
}

template <typename Element>
PendingArray<double, 1> array_from_vector(const arma::Mat<Element>& vector) {
  PendingArray<double, 1> array({vector.n_elem});
  std::copy_n(vector.memptr(), vector.n_elem, array.data());
  return array;
}

template <typename Array, typename T>
const arma::Mat<T> columns_over_rows(const Array& array) {
  const std::size_t rows = array.shape(0), cols = array.shape(1);
  if (rows == 0 || cols == 0) return arma::Mat<T>(cols, rows);
  if (!is_aligned(array.data())) {
    arma::Mat<T> copy(cols, rows, arma::fill::none);
    std::memcpy(copy.memptr(), array.data(), copy.n_elem * sizeof(T));
    return copy;
  }
  // Armadillo takes the memory as writable; nothing here writes through it.
  return arma::Mat<T>(const_cast<T*>(array.data()), cols, rows, /*copy_aux_mem=*/false,
                      /*strict=*/true);
}

template <typename Integer>
PendingArray<std::int64_t, 2> index_array_from_matrix(const arma::Mat<Integer>& matrix) {
  static_assert(std::is_integral_v<Integer> && sizeof(Integer) == sizeof(std::int64_t),
                "index arrays hold 64-bit integers");
  PendingArray<std::int64_t, 2> array({matrix.n_rows, matrix.n_cols});
  transpose_into(reinterpret_cast<const std::int64_t*>(matrix.memptr()), matrix.n_cols,
                 matrix.n_rows, array.data());
  return array;
}

}  // namespace drem::py
