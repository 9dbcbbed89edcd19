// The call pattern of every binding: copy the arguments in, run one library
// routine, copy its results out, all without the interpreter lock, so that
// other Python threads (and other calls) run meanwhile; then, with the lock,
// turn the filled buffers into Python objects.
//
// kernel(&drem::f) is that binding for a routine whose parameters and result
// map one to one onto Python's: Armadillo matrices and vectors become the
// MatrixArg / VectorArg arrays of convert.h, other parameters stay as they are
// (nanobind converts them before the call), and the result goes through
// `to_pending` (for arrays: array_from_matrix and friends). kernel(&drem::f,
// convert) takes a converter for results that become dicts or result classes.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "convert.h"

namespace drem::py {

// Runs `work` without the interpreter lock. It must touch no Python object;
// what it returns is handed back once the lock is held again.
template <typename Work>
auto without_lock(Work&& work) {
  nb::gil_scoped_release unlocked;
  return work();
}

// A value that needs no conversion work: handed to nanobind as it is.
template <typename T>
struct Ready {
  T value;
  T to_python() && { return std::move(value); }
};

inline PendingArray<double, 2> to_pending(const arma::mat& matrix) { return array_from_matrix(matrix); }
inline PendingArray<double, 1> to_pending(const arma::vec& vector) { return array_from_vector(vector); }
inline PendingArray<double, 1> to_pending(const arma::rowvec& vector) { return array_from_vector(vector); }
inline PendingArray<std::int64_t, 2> to_pending(const arma::Mat<arma::s64>& matrix) {
  return index_array_from_matrix(matrix);
}
template <typename T, typename = std::enable_if_t<std::is_arithmetic_v<T>>>
Ready<T> to_pending(T value) {
  return {value};
}
inline Ready<std::vector<std::string>> to_pending(std::vector<std::string>&& names) {
  return {std::move(names)};
}

// A dict result: keys (string literals) in insertion order, values numbers,
// strings or arrays.
class PendingDict {
 public:
  using Value = std::variant<int, double, std::string, PendingArray<double, 1>, PendingArray<double, 2>>;
  PendingDict& add(const char* key, Value value) {
    items_.emplace_back(key, std::move(value));
    return *this;
  }
  nb::dict to_python() && {
    nb::dict dict;
    for (auto& [key, value] : items_) {
      const nb::object item =
          std::visit([](auto&& item) { return as_object(std::move(item)); }, std::move(value));
      if (PyDict_SetItem(dict.ptr(), dict_key(key).ptr(), item.ptr()) != 0) throw nb::python_error();
    }
    return dict;
  }

 private:
  template <typename T, std::size_t Dims>
  static nb::object as_object(PendingArray<T, Dims>&& array) {
    return std::move(array).to_python();
  }
  template <typename T>
  static nb::object as_object(T&& value) {
    return nb::cast(std::move(value));
  }
  std::vector<std::pair<const char*, Value>> items_;
};

// How a parameter of a library routine is declared to Python.
template <typename Parameter>
struct Argument {
  using type = Parameter;
};
template <>
struct Argument<const arma::mat&> {
  using type = const MatrixArg&;
};
template <>
struct Argument<arma::mat> {
  using type = const MatrixArg&;
};
template <>
struct Argument<const arma::vec&> {
  using type = const VectorArg&;
};

// What the library receives for an argument: a copy of an array, any other
// value as nanobind converted it.
inline arma::mat library_value(const MatrixArg& array) { return matrix_from_array(array); }
inline arma::vec library_value(const VectorArg& array) { return vector_from_array(array); }
template <typename T>
T&& library_value(T&& value) {
  return std::forward<T>(value);
}

template <typename Result, typename... Parameters, typename Convert>
auto kernel(Result (*routine)(Parameters...), Convert convert) {
  return [routine, convert](typename Argument<Parameters>::type... arguments) {
    return without_lock([&] { return convert(routine(library_value(arguments)...)); })
        .to_python();
  };
}

template <typename Result, typename... Parameters>
auto kernel(Result (*routine)(Parameters...)) {
  return kernel(routine, [](Result&& result) { return to_pending(std::move(result)); });
}

}  // namespace drem::py
