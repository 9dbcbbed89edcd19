#include "modeling.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "distributions.h"
#include "counts.h"
#include "memory.h"
#include "parallel.h"

namespace drem {

namespace {

// Values (over all columns) from which group_stats shares the columns between
// threads: about 2 ms of sorting on one thread.
constexpr double parallel_values = 1 << 15;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// The NaN-filled results are sized by the column count alone: an input without
// rows costs nothing and may still have 10^9 columns.
std::size_t doubles_per_column(int d, std::size_t per_column) {
  return sizeof(double) * per_column * static_cast<std::size_t>(d);
}

// Hyndman and Fan's type-7 quantile of an ascending-sorted vector: linear
// interpolation between the order statistics around (m - 1) * p.
double quantile_type7(const arma::vec& sorted, double p) {
  const int m = checked_count("quantile_type7", "element count", sorted.n_elem);
  if (m == 0) return nan;
  if (m == 1) return sorted[0];
  const double h = (m - 1) * p;
  const int j = static_cast<int>(std::floor(h));
  const double g = h - j;
  if (j + 1 >= m) return sorted[m - 1];
  return (1 - g) * sorted[j] + g * sorted[j + 1];
}

struct RankSum {
  double U;
  double p;
};

// The ascending order of doubles as unsigned integers: non-negative values
// with the sign bit set, negative ones with every bit flipped. -0.0 and +0.0
// get adjacent keys, so a sort by key keeps them side by side.
std::uint64_t order_key(double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  constexpr std::uint64_t sign = std::uint64_t{1} << 63;
  return bits & sign ? ~bits : bits | sign;
}

// The double whose order key is `key`.
double value_of_key(std::uint64_t key) {
  constexpr std::uint64_t sign = std::uint64_t{1} << 63;
  const std::uint64_t bits = key & sign ? key & ~sign : ~key;
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// The order keys of `values`, ascending. An LSD radix sort, 8 bits per pass
// (256 buckets: the counters and the output stay in the first-level cache);
// a pass whose digit every key shares is skipped. Several times faster than a
// comparison sort on random values.
std::vector<std::uint64_t> ascending_keys(const arma::vec& values) {
  const std::size_t n = values.n_elem;
  std::vector<std::uint64_t> keys(n), sorted(n);
  for (std::size_t i = 0; i < n; ++i) keys[i] = order_key(values[i]);
  if (n < 2) return keys;

  constexpr int digit_bits = 8, passes = 64 / digit_bits;
  constexpr std::size_t digits = std::size_t{1} << digit_bits;
  const auto digit = [](std::uint64_t key, int pass) {
    return static_cast<std::size_t>((key >> (digit_bits * pass)) & (digits - 1));
  };
  std::uint32_t starts[passes][digits] = {};  // per pass: digit counts, then starts
  for (const std::uint64_t key : keys) {
    for (int pass = 0; pass < passes; ++pass) ++starts[pass][digit(key, pass)];
  }
  for (int pass = 0; pass < passes; ++pass) {
    std::uint32_t* start = starts[pass];
    if (start[digit(keys[0], pass)] == n) continue;
    std::uint32_t total = 0;
    for (std::size_t d = 0; d < digits; ++d) total += std::exchange(start[d], total);
    for (const std::uint64_t key : keys) sorted[start[digit(key, pass)]++] = key;
    keys.swap(sorted);
  }
  return keys;
}

// The median of `values` from their sorted keys, as Armadillo's median()
// computes it: the middle value, or for an even count the upper middle value
// m1 and the lower one m0 as m1 + (m0 - m1) / 2. Where a middle value is a
// zero, Armadillo's own median() decides (which of -0.0 and +0.0 it meets
// first depends on its partition): the same bits in every case.
double median_of_sorted(const arma::vec& values, const std::vector<std::uint64_t>& keys) {
  const std::size_t half = keys.size() / 2;
  const double upper = value_of_key(keys[half]);
  if (keys.size() % 2 == 1) return upper != 0 ? upper : arma::median(values);
  const double lower = value_of_key(keys[half - 1]);
  if (upper == 0 || lower == 0) return arma::median(values);
  return upper + (lower - upper) / 2;
}

// Wilcoxon rank-sum statistic U of x against y and its two-sided p-value by
// the normal approximation with tie and continuity corrections, from the
// sorted order keys of both (no NaN among them).
RankSum rank_sum_test(const std::vector<std::uint64_t>& x_keys,
                      const std::vector<std::uint64_t>& y_keys) {
  const std::size_t n_x = x_keys.size(), n_y = y_keys.size(), n_all = n_x + n_y;
  if (n_x == 0 || n_y == 0) return {nan, nan};

  // The two sorted lists merged, tie group by tie group: tied values (equal
  // as doubles, so -0.0 with +0.0) share their average 1-based rank; each
  // tie group of size s adds s*(s*s - 1) to the tie sum, and each of its
  // members from x adds the rank to x's rank sum.
  double rank_sum_x = 0, tie_sum = 0;
  std::size_t i = 0, k = 0;
  while (i < n_x || k < n_y) {
    const std::size_t first = i + k;
    const double value = k == n_y || (i < n_x && x_keys[i] < y_keys[k]) ? value_of_key(x_keys[i])
                                                                        : value_of_key(y_keys[k]);
    std::size_t from_x = 0;
    for (; i < n_x && value_of_key(x_keys[i]) == value; ++i) ++from_x;
    for (; k < n_y && value_of_key(y_keys[k]) == value; ++k) {}
    const std::size_t last = i + k - 1;
    const double rank = (static_cast<double>(first) + static_cast<double>(last)) * 0.5 + 1;
    const double size = static_cast<double>(last - first + 1);
    tie_sum += size * (size * size - 1);
    for (std::size_t member = 0; member < from_x; ++member) rank_sum_x += rank;
  }

  const double n1 = static_cast<double>(n_x), n2 = static_cast<double>(n_y);
  const double n = static_cast<double>(n_all);
  const double U = rank_sum_x - (n1 + 1) * n1 * 0.5;
  const double mu = 0.5 * (n2 * n1);
  const double tie_correction = n_all >= 2 ? tie_sum / ((n - 1) * n) : 0;
  const double variance = ((n + 1) - tie_correction) * (n2 * n1 / 12);
  if (variance <= 0) return {U, U == mu ? 1.0 : 0.0};
  const double z = std::max((std::fabs(U - mu) - 0.5) / std::sqrt(variance), 0.0);
  // erfc(z / sqrt(2)): the two-sided standard normal tail.
  const double p = std::min(std::erfc(z / 1.4142135623730951), 1.0);
  return {U, p};
}

}  // namespace

arma::mat center_points(const arma::mat& values) {
  // A plain matrix: without rows the means form a 0 x d matrix, which
  // each_row() rejects with its size message.
  const arma::mat column_means = arma::mean(values, 0);
  arma::mat centred = values;
  centred.each_row() -= column_means;
  return centred;
}

arma::mat mean_ci(const arma::mat& points, double conf_level) {
  const int n = checked_count("mean_ci", "row count", points.n_rows);
  const int d = checked_count("mean_ci", "column count", points.n_cols);
  require_result_memory("mean_ci", doubles_per_column(d, 3));
  arma::mat out(d, 3, arma::fill::value(nan));
  if (n == 0) return out;

  const double q = 1 - (1 - conf_level) * 0.5;
  const double tq = student_t_quantile(q, static_cast<double>(n - 1));
  for (int j = 0; j < d; ++j) {
    const auto x = points.col(j);
    const double mean = arma::mean(x);
    out(j, 0) = mean;
    if (n == 1) {
      out(j, 1) = -inf;
      out(j, 2) = inf;
    } else {
      const double half = tq * (arma::stddev(x, 0) / std::sqrt(static_cast<double>(n)));
      out(j, 1) = mean - half;
      out(j, 2) = mean + half;
    }
  }
  return out;
}

arma::mat outlier_ci(const arma::mat& points, double iqr_factor) {
  const int d = checked_count("outlier_ci", "column count", points.n_cols);
  require_result_memory("outlier_ci", doubles_per_column(d, 2));
  arma::mat out(d, 2, arma::fill::value(nan));
  if (points.n_rows == 0) return out;

  for (int j = 0; j < d; ++j) {
    const arma::vec sorted = arma::sort(points.col(j));
    const double q3 = quantile_type7(sorted, 0.75);
    const double q1 = quantile_type7(sorted, 0.25);
    const double oi = (q3 - q1) * iqr_factor;
    out(j, 0) = -oi;
    out(j, 1) = oi;
  }
  return out;
}

GroupStats group_stats(const arma::mat& g1, const arma::mat& g2) {
  GroupStats s;
  s.n1 = checked_count("group_stats", "row count of g1", g1.n_rows);
  s.n2 = checked_count("group_stats", "row count of g2", g2.n_rows);
  const int d = checked_count("group_stats", "column count of g1", g1.n_cols);
  // Seven vectors and three 2 x d matrices.
  require_result_memory("group_stats", doubles_per_column(d, 7 + 3 * 2));
  for (arma::vec* v : {&s.t, &s.df, &s.pvalue_t, &s.cohens_d, &s.U, &s.pvalue_u, &s.effect_r}) {
    v->set_size(d);
    v->fill(nan);
  }
  for (arma::mat* m : {&s.means, &s.sds, &s.medians}) {
    m->set_size(2, d);
    m->fill(nan);
  }
  if (s.n1 == 0 || s.n2 == 0) return s;

  const double n1 = s.n1, n2 = s.n2;
  // Each column is a task of its own, writing only its own entries: the same
  // bits on any number of threads. Large groups' columns (the ranks sort every
  // value) share the cores.
  const auto column_stats = [&](std::size_t column) {
    const arma::uword j = column;
    const arma::vec x = g1.col(j);
    const arma::vec y = g2.col(j);  // a g2 with fewer columns fails here
    const double m1 = arma::mean(x), m2 = arma::mean(y);
    s.means(0, j) = m1;
    s.means(1, j) = m2;
    // Armadillo's median() rejects NaN, before anything is sorted.
    if (x.has_nan()) arma::median(x);
    if (y.has_nan()) arma::median(y);
    const std::vector<std::uint64_t> x_keys = ascending_keys(x), y_keys = ascending_keys(y);
    s.medians(0, j) = median_of_sorted(x, x_keys);
    s.medians(1, j) = median_of_sorted(y, y_keys);
    const double s1 = s.n1 >= 2 ? arma::stddev(x, 0) : nan;
    const double s2 = s.n2 >= 2 ? arma::stddev(y, 0) : nan;
    s.sds(0, j) = s1;
    s.sds(1, j) = s2;

    // Both standard deviations finite implies both groups have two or more rows.
    if (std::isfinite(s1) && std::isfinite(s2)) {
      const double v1 = s1 * s1 / n1, v2 = s2 * s2 / n2;
      const double se = std::sqrt(v1 + v2);
      if (se > 0) {
        const double t = (m1 - m2) / se;
        const double df = (v1 + v2) * (v1 + v2) / (v1 * v1 / (n1 - 1) + v2 * v2 / (n2 - 1));
        s.t(j) = t;
        s.df(j) = df;
        s.pvalue_t(j) = student_t_two_sided_p(t, df);
      }
      const double pooled = std::sqrt(((n1 - 1) * s1 * s1 + (n2 - 1) * s2 * s2) / (n1 + n2 - 2));
      s.cohens_d(j) = pooled > 0 ? (m1 - m2) / pooled : 0.0;
    }

    const RankSum rank_sum = rank_sum_test(x_keys, y_keys);
    s.U(j) = rank_sum.U;
    s.pvalue_u(j) = rank_sum.p;
    if (std::isfinite(rank_sum.U)) s.effect_r(j) = 1 - (rank_sum.U + rank_sum.U) / (n1 * n2);
  };
  const double values_per_column = n1 + n2;
  run_tasks(static_cast<std::size_t>(d), values_per_column * d >= parallel_values, column_stats);
  return s;
}

}  // namespace drem
