#include "moments.h"

#include <algorithm>
#include <cstdint>

#include "normalization.h"

namespace drem {

namespace {

// Networks widened at a time: a block of float64 copies stays in the cache
// (66 connections: 132 KiB), and the outer products are one BLAS call per block.
constexpr arma::uword block_units = 1024;

// Networks first .. first + block.n_cols - 1 as float64, normalised
// `normalizations` times, in `block` (connections x units of the block).
template <typename T>
void widened_block(const arma::Mat<T>& networks, arma::uword first, int normalizations,
                   arma::mat& block) {
  const T* source = networks.colptr(first);
  std::copy_n(source, block.n_elem, block.memptr());
  for (int pass = 0; pass < normalizations; ++pass) normalize_network_columns(block, block);
}

template <typename T>
arma::uword all_zero_networks(const arma::Mat<T>& networks) {
  arma::uword empty = 0;
  for (arma::uword u = 0; u < networks.n_cols; ++u) {
    const T* network = networks.colptr(u);
    empty += std::all_of(network, network + networks.n_rows, [](T v) { return v == T(0); });
  }
  return empty;
}

}  // namespace

template <typename T>
NetworkMoments network_moments(const arma::Mat<T>& networks, int normalizations,
                               bool with_cross) {
  const arma::uword k = networks.n_rows, n = networks.n_cols;
  NetworkMoments moments;
  moments.empty = all_zero_networks(networks);
  moments.total.zeros(k);
  if (with_cross) moments.cross.zeros(k, k);
  arma::mat block;
  for (arma::uword first = 0; first < n; first += block_units) {
    block.set_size(k, std::min(block_units, n - first));
    widened_block(networks, first, normalizations, block);
    // Normalised rows are finite by construction (rows without a finite norm become zeros).
    if (normalizations == 0) moments.finite = moments.finite && block.is_finite();
    moments.total += arma::sum(block, 1);
    if (with_cross) moments.cross += block * block.t();
  }
  return moments;
}

template <typename T>
void network_coordinates(const arma::Mat<T>& networks, int normalizations, const arma::mat& axes,
                         const arma::vec& shift, arma::mat& coordinates) {
  const arma::uword k = networks.n_rows, n = networks.n_cols;
  arma::mat block;
  for (arma::uword first = 0; first < n; first += block_units) {
    block.set_size(k, std::min(block_units, n - first));
    widened_block(networks, first, normalizations, block);
    coordinates.cols(first, first + block.n_cols - 1) = axes.t() * block;
    coordinates.cols(first, first + block.n_cols - 1).each_col() -= shift;
  }
}

#define DREM_MOMENTS_FOR(T)                                                              \
  template NetworkMoments network_moments(const arma::Mat<T>&, int, bool);             \
  template void network_coordinates(const arma::Mat<T>&, int, const arma::mat&,        \
                                    const arma::vec&, arma::mat&);
DREM_MOMENTS_FOR(std::uint8_t)
DREM_MOMENTS_FOR(std::uint16_t)
DREM_MOMENTS_FOR(std::uint32_t)
DREM_MOMENTS_FOR(double)
#undef DREM_MOMENTS_FOR

}  // namespace drem
