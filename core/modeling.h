// Group summaries of unit points (one row per unit, one column per dimension):
// centring, the t-based confidence interval of the mean, the IQR outlier
// interval and two-group comparison statistics. Undefined statistics are NaN.
#pragma once

#include <armadillo>

namespace drem {

// The input with its column means subtracted from every row.
arma::mat center_points(const arma::mat& values);

// d x 3 rows [mean, ci_lower, ci_upper]: mean -+ t(q, n - 1) * SD / sqrt(n)
// with q = 1 - (1 - conf_level)/2; all NaN for no rows, -+inf bounds for one.
arma::mat mean_ci(const arma::mat& points, double conf_level);

// d x 2 rows [-oi, oi] with oi = IQR * iqr_factor, the quartiles by type-7
// interpolation; all NaN for no rows.
arma::mat outlier_ci(const arma::mat& points, double iqr_factor);

// Per-dimension statistics of two groups; vectors of length d and 2 x d
// matrices (row 0 group 1, row 1 group 2), NaN wherever undefined.
struct GroupStats {
  int n1 = 0;
  int n2 = 0;
  arma::vec t, df, pvalue_t, cohens_d;  // Welch t-test and Cohen's d
  arma::mat means, sds;
  arma::vec U, pvalue_u, effect_r;  // Wilcoxon rank-sum test
  arma::mat medians;
};

// Welch t-test, Cohen's d and the Wilcoxon rank-sum test per column of g1
// against the same column of g2.
GroupStats group_stats(const arma::mat& g1, const arma::mat& g2);

}  // namespace drem
