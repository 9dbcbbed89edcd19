// Trajectory comparison: distances between fitted curves, signed turn lags
// between time-stamped point sets, and the correlation of two distance structures.
//
// A curve is a pair of coefficient vectors (x, y) evaluated with poly_eval; any
// lengths are accepted, an empty vector evaluating to 0.
#pragma once

#include <armadillo>

namespace drem {

// The 32-point Gauss-Legendre rule on [-1, 1]: nodes ascending, weight k with node k.
struct GaussLegendreRule {
  arma::vec nodes;
  arma::vec weights;
};

// The value Build() returns, computed by the first call that completes.
// Concurrent first callers wait for that one computation; a Build that throws
// leaves nothing behind, so the next call tries again (the rules of a
// function-local static). One value per Build, released at process exit.
template <auto Build>
const auto& built_once() {
  static const auto value = Build();
  return value;
}

// The process-wide rule, built on first use (Golub-Welsch with eig_sym).
const GaussLegendreRule& gauss_legendre_rule();

// Integral of |A(t) - B(t)| over [t_start, t_end]; 0.0 unless t_start < t_end.
double integrated_distance(const arma::vec& coeffs_ax, const arma::vec& coeffs_ay,
                           const arma::vec& coeffs_bx, const arma::vec& coeffs_by,
                           double t_start, double t_end);

// Mean over t in [lag, 1] of |follower(t) - leader(t - lag)|; 0.0 for a lag
// outside [0, 0.999) (NaN included).
double lagged_distance(const arma::vec& coeffs_fol_x, const arma::vec& coeffs_fol_y,
                       const arma::vec& coeffs_ldr_x, const arma::vec& coeffs_ldr_y,
                       double lag);

// Pairs found and their mean distance at one offset.
struct TurnLagResult {
  int valid_count;
  double mean_distance;
};

// Every offset -M ... M and the one with the smallest mean distance.
struct TurnLagSweep {
  int best_lag;
  double min_mean_distance;
  arma::Col<arma::s64> lags;
  arma::vec mean_distances;
  arma::Col<arma::s64> valid_counts;
};

// Each point of A paired with the last B point of the scan of times_b that
// stops at the first time above times_a[j] - delta; the mean pair distance.
// std::invalid_argument for a times vector shorter than its point set,
// std::overflow_error for more than 2^31 - 1 rows.
TurnLagResult signed_turn_lag(const arma::mat& pts_a, const arma::mat& pts_b,
                              const arma::vec& times_a, const arma::vec& times_b, int delta);

// signed_turn_lag at every offset from -M to M (M = max_lag, or 1 if max_lag < 1)
// and the first offset with the smallest mean distance among those with pairs.
// Errors as signed_turn_lag, and std::overflow_error when 2M + 1 exceeds 32 bits.
TurnLagSweep sweep_signed_turn_lags(const arma::mat& pts_a, const arma::mat& pts_b,
                                    const arma::vec& times_a, const arma::vec& times_b,
                                    int max_lag);

// Pearson correlation of the pairwise row distances of X and of Y; 0.0 for
// differing row counts, fewer than 3 rows or (almost) constant distances.
double dist_dist_correlation(const arma::mat& X, const arma::mat& Y);

}  // namespace drem
