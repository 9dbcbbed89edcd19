// Row-wise L2 normalisation and scaling of network matrices (one network per
// row, one connection per column).
//
// A row's norm is Armadillo's 2-norm: the square root of the sum of squares,
// recomputed with rescaling by the largest absolute entry when that is 0 or not
// finite, so rows of tiny or huge entries get their true norm and rows holding
// NaN or an infinity get NaN.
#pragma once

#include <armadillo>

namespace drem {

// Each row divided by its own norm; rows whose norm is 0 or not finite become
// zeros.
arma::mat normalize_networks(arma::mat m);

// normalize_networks with one network per column: `out` receives each column
// of `networks` divided by its own norm, or zeros, the same quotients bit for
// bit. `out` may be `networks` itself; otherwise it is resized. Large calls
// run on several threads.
void normalize_network_columns(const arma::mat& networks, arma::mat& out);

// Every entry divided by the largest finite row norm (unchanged when that is 0).
arma::mat scale_networks(arma::mat m);

}  // namespace drem
