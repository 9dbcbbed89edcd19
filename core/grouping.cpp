#include "grouping.h"

#include <stdexcept>
#include <string>

namespace drem {

namespace {

constexpr arma::s64 absent = -1;

// slot[v - low]: the first position of value v, or absent. Throws for the
// first value outside the range, before any slot is written out of bounds.
arma::Col<arma::s64> first_positions(const arma::Col<arma::s64>& values, arma::s64 low,
                                     arma::uword span) {
  arma::Col<arma::s64> slot(span);
  slot.fill(absent);
  for (arma::uword i = 0; i < values.n_elem; ++i) {
    // Unsigned arithmetic: values below low wrap to large offsets.
    const arma::uword offset = static_cast<arma::uword>(values[i]) - static_cast<arma::uword>(low);
    if (offset >= span) {
      throw std::out_of_range("dense_ranks: value " + std::to_string(values[i]) + " at " +
                              std::to_string(i) + " is outside [" + std::to_string(low) + ", " +
                              std::to_string(low) + " + " + std::to_string(span) + ")");
    }
    if (slot[offset] == absent) slot[offset] = static_cast<arma::s64>(i);
  }
  return slot;
}

}  // namespace

arma::Col<arma::s64> dense_ranks(const arma::Col<arma::s64>& values, arma::s64 low,
                                 arma::uword span, arma::Col<arma::s64>& ranks) {
  if (ranks.n_elem != values.n_elem) {
    throw std::invalid_argument("dense_ranks: ranks must have one element per value");
  }
  arma::Col<arma::s64> slot = first_positions(values, low, span);
  // Walking the slots in value order: each present slot gets the next rank
  // and gives up its first position.
  arma::uword distinct = 0;
  for (arma::uword v = 0; v < span; ++v) distinct += slot[v] != absent;
  arma::Col<arma::s64> first(distinct);
  arma::s64 rank = 0;
  for (arma::uword v = 0; v < span; ++v) {
    if (slot[v] == absent) continue;
    first[rank] = slot[v];
    slot[v] = rank++;
  }
  for (arma::uword i = 0; i < values.n_elem; ++i) {
    ranks[i] = slot[static_cast<arma::uword>(values[i]) - static_cast<arma::uword>(low)];
  }
  return first;
}

}  // namespace drem
