#include "convert.h"

#include <cstring>
#include <stdexcept>
#include <unordered_map>

// NumPy's C API is used here only: the table of its functions is this file's own.
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

namespace drem::py {

namespace {

// The capsule that owns a result array's block (unnamed: it is only ever
// found as the array's base).
void release_owned_block(PyObject* owner) {
  drem::release_block(PyCapsule_GetPointer(owner, nullptr));
}

// NumPy's table of functions, looked up by the first result. False, with the
// Python error set (nothing printed), where that fails: NumPy missing, broken
// or older than the headers allow; the next result tries again.
bool numpy_api_found() {
  if (PyArray_API != nullptr) return true;
  if (_import_array() == 0) return true;
  PyArray_API = nullptr;  // it may be set before a version check fails
  return false;
}

// NumPy's number for an element type.
int numpy_type(ResultElement element) {
  switch (element) {
    case ResultElement::float64: return NPY_FLOAT64;
    case ResultElement::int64: return NPY_INT64;
    case ResultElement::uint8: return NPY_UINT8;
    case ResultElement::uint16: return NPY_UINT16;
    case ResultElement::uint32: return NPY_UINT32;
  }
  throw std::invalid_argument("unknown result element type");
}

}  // namespace

nb::handle dict_key(const char* key) {
  // By address: a literal is one object for the life of the module. The
  // strings are never released (nor is the table: it may outlive the interpreter).
  static auto* const keys = new std::unordered_map<const char*, PyObject*>();
  const auto known = keys->find(key);
  if (known != keys->end()) return known->second;
  PyObject* text = PyUnicode_InternFromString(key);
  if (text == nullptr) throw nb::python_error();
  keys->emplace(key, text);
  return text;
}

nb::object owning_numpy_array(void* block, ResultElement element, std::size_t dims,
                              const std::size_t* shape) {
  // The capsule owns the block from here: whatever fails below, dropping it
  // releases the block.
  nb::object owner = nb::steal(PyCapsule_New(block, nullptr, release_owned_block));
  if (!owner.is_valid()) {
    drem::release_block(block);
    throw nb::python_error();
  }
  if (!numpy_api_found()) throw nb::python_error();
  npy_intp extents[NPY_MAXDIMS];
  if (dims > NPY_MAXDIMS) throw std::invalid_argument("result array has too many dimensions");
  for (std::size_t i = 0; i < dims; ++i) {
    // A block was allocated, so only an extent beside an empty one can be this large.
    if (shape[i] > static_cast<std::size_t>(NPY_MAX_INTP)) {
      throw std::overflow_error("result array extent exceeds the largest array size");
    }
    extents[i] = static_cast<npy_intp>(shape[i]);
  }
  const int type = numpy_type(element);
  // C-contiguous and writable; the capsule is its base and the memory's owner.
  nb::object array =
      nb::steal(PyArray_SimpleNewFromData(static_cast<int>(dims), extents, type, block));
  if (!array.is_valid()) throw nb::python_error();
  // Takes the capsule, also when it fails.
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.ptr()),
                            owner.release().ptr()) < 0) {
    throw nb::python_error();
  }
  return array;
}

arma::mat matrix_from_array(const MatrixArg& array) {
  const std::size_t rows = array.shape(0), cols = array.shape(1);
  arma::mat matrix(rows, cols, arma::fill::none);
  if (matrix.n_elem == 0) return matrix;
  if (is_aligned(array.data())) {
    transpose_into(array.data(), rows, cols, matrix.memptr());
  } else {
    arma::mat copy(cols, rows, arma::fill::none);  // the rows as columns
    std::memcpy(copy.memptr(), array.data(), copy.n_elem * sizeof(double));
    transpose_into(copy.memptr(), rows, cols, matrix.memptr());
  }
  return matrix;
}

arma::vec vector_from_array(const VectorArg& array) {
  arma::vec vector(array.shape(0), arma::fill::none);
  // Bytewise: the array need not be aligned.
  if (vector.n_elem > 0) std::memcpy(vector.memptr(), array.data(), vector.n_elem * sizeof(double));
  return vector;
}

PendingArray<double, 2> array_from_matrix(const arma::mat& matrix) {
  PendingArray<double, 2> array({matrix.n_rows, matrix.n_cols});
  transpose_into(matrix.memptr(), matrix.n_cols, matrix.n_rows, array.data());
  return array;
}

const arma::Col<arma::s64> index_vector_over(const IndexArg& array) {
  if (array.shape(0) == 0) return arma::Col<arma::s64>();
  if (!is_aligned(array.data())) {
    arma::Col<arma::s64> copy(array.shape(0), arma::fill::none);
    std::memcpy(copy.memptr(), array.data(), copy.n_elem * sizeof(arma::s64));
    return copy;
  }
  // int64_t and Armadillo's s64 are distinct types of the same width.
  auto* data = reinterpret_cast<arma::s64*>(const_cast<std::int64_t*>(array.data()));
  return arma::Col<arma::s64>(data, array.shape(0), /*copy_aux_mem=*/false, /*strict=*/true);
}

const arma::vec vector_view(const VectorArg& array) {
  if (array.shape(0) == 0) return arma::vec();
  if (!is_aligned(array.data())) return vector_from_array(array);
  return arma::vec(const_cast<double*>(array.data()), array.shape(0), false, true);
}

RowsResult::RowsResult(std::size_t p, std::size_t q)
    : array({p, q}), rows(array.data(), q, p, /*copy_aux_mem=*/false, /*strict=*/true) {}

}  // namespace drem::py
