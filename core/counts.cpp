/*
 * Converts an unsigned Armadillo count to int, throwing std::overflow_error that names the caller
 * and the counted quantity when it exceeds the int maximum.
 */
#include "counts.h"

#include <limits>
#include <stdexcept>
#include <string>

namespace drem {

int checked_count(const char* caller, const char* what, arma::uword count) {
  constexpr int limit = std::numeric_limits<int>::max();
  // The comparison is done in arma::uword, so 2147483647 is still returned and 2147483648 throws.
  if (count > static_cast<arma::uword>(limit)) {
    throw std::overflow_error(std::string(caller) + ": " + what + " " + std::to_string(count) +
                              " exceeds the 32-bit signed limit " + std::to_string(limit));
  }
  return static_cast<int>(count);
}

}  // namespace drem
