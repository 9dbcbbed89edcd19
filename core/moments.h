// What a projection needs of unit networks held in chunks (one network per
// column, of any element type: narrow counts or float64): their sum and the
// sum of their outer products, and their coordinates on fitted axes. Networks
// are widened and normalised a block at a time, so that no float64 copy of a
// whole chunk is ever made.
#pragma once

#include <armadillo>

namespace drem {

struct NetworkMoments {
  arma::uword empty = 0;  // networks whose entries are all 0
  bool finite = true;     // whether every entry, as projected, is finite
  arma::vec total;        // the sum of the networks as projected
  arma::mat cross;        // the sum of their outer products (0 x 0 unless asked for)
};

// The moments of `networks` (connections x units), each network normalised
// `normalizations` times first (0, 1 or 2: as normalize_networks does it,
// the same quotients bit for bit).
template <typename T>
NetworkMoments network_moments(const arma::Mat<T>& networks, int normalizations,
                               bool with_cross);

// Each network (normalised `normalizations` times) placed on `axes`
// (connections x dims): axes' * network - shift, written as column u of
// `coordinates` (dims x units, sized by the caller).
template <typename T>
void network_coordinates(const arma::Mat<T>& networks, int normalizations, const arma::mat& axes,
                         const arma::vec& shift, arma::mat& coordinates);

}  // namespace drem
