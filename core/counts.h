// Counts the library works with as 32-bit signed integers (rows, columns,
// points), checked where they are taken from an object's size.
#pragma once

#include <armadillo>

namespace drem {

// `count` as an int; std::overflow_error "<caller>: <what> <count> exceeds the
// 32-bit signed limit 2147483647" when it does not fit, rather than counting
// with a wrapped value.
int checked_count(const char* caller, const char* what, arma::uword count);

}  // namespace drem
