// Every core routine over awkward inputs, so that the sanitizer build
// (`make sanitize`) sees each of them run: empty and one-element shapes, NaN,
// infinities, signed zeros, subnormals, values near overflow, and ints at the
// 32-bit edges. Each case says what it expects: a result, or an exception of
// one standard type (the library's own checks, or Armadillo's); reading or
// writing out of bounds, overflowing a signed int or leaking is what the
// sanitizers report.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <typeinfo>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "adjacency.h"
#include "door.h"
#include "memory.h"
#include "modeling.h"
#include "nesting.h"
#include "normalization.h"
#include "trajectory_compare.h"
#include "trajectory_fit.h"

namespace drem {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr int int_min = std::numeric_limits<int>::min();
constexpr int int_max = std::numeric_limits<int>::max();

const std::vector<double> awkward_values = {
    0.0, -0.0, 1.0, -1.0, 2.0, 0.5, nan, inf, -inf, 5e-324, -5e-324, 2.2250738585072014e-308,
    1e-300, 1e300, -1e300, std::numeric_limits<double>::max(), 3.0, 3.0};

// n values cycling through the awkward ones, starting at `first`.
arma::vec cycled(arma::uword n, std::size_t first) {
  arma::vec v(n);
  for (arma::uword i = 0; i < n; ++i) v[i] = awkward_values[(first + i) % awkward_values.size()];
  return v;
}

// Shapes from 0 x 0 to 7 x 7 filled with the awkward values, and a few
// arrays of one kind of value only.
std::vector<arma::mat> awkward_matrices() {
  std::vector<arma::mat> out;
  for (arma::uword rows : {0, 1, 2, 3, 7}) {
    for (arma::uword cols : {0, 1, 2, 3, 7}) {
      out.push_back(arma::reshape(cycled(rows * cols, rows + cols), rows, cols));
    }
  }
  for (double fill : {0.0, 1.0, nan, inf}) out.push_back(arma::mat(5, 3, arma::fill::value(fill)));
  return out;
}

std::vector<arma::vec> awkward_vectors() {
  std::vector<arma::vec> out;
  for (const arma::mat& m : awkward_matrices()) {
    if (m.n_elem > 0 || out.empty()) out.push_back(arma::vectorise(m));
  }
  return out;
}

// What a case expects: a result, or an exception of exactly this type.
enum class Outcome { result, overflow, invalid_argument, out_of_range, logic_error };

const char* name_of(Outcome outcome) {
  switch (outcome) {
    case Outcome::result: return "a result";
    case Outcome::overflow: return "std::overflow_error";
    case Outcome::invalid_argument: return "std::invalid_argument";
    case Outcome::out_of_range: return "std::out_of_range";
    case Outcome::logic_error: return "std::logic_error";
  }
  return "?";
}

Outcome outcome_of(const std::exception& error) {
  if (typeid(error) == typeid(std::overflow_error)) return Outcome::overflow;
  if (typeid(error) == typeid(std::invalid_argument)) return Outcome::invalid_argument;
  if (typeid(error) == typeid(std::out_of_range)) return Outcome::out_of_range;
  if (typeid(error) == typeid(std::logic_error)) return Outcome::logic_error;
  ADD_FAILURE() << "unexpected exception " << typeid(error).name() << ": " << error.what();
  return Outcome::result;
}

// Runs `call` and checks that it ends as `expected` says; `what` names the case.
void expect(Outcome expected, const std::function<void()>& call, const std::string& what) {
  Outcome got = Outcome::result;
  std::string message;
  try {
    call();
  } catch (const std::exception& error) {
    got = outcome_of(error);
    message = error.what();
  }
  if (got != expected) {
    ADD_FAILURE() << what << ": expected " << name_of(expected) << ", got " << name_of(got)
                  << (message.empty() ? "" : " (" + message + ")");
  }
}

Outcome result_unless(bool fails, Outcome failure) { return fails ? failure : Outcome::result; }

std::string shape(const arma::mat& m) {
  return std::to_string(m.n_rows) + "x" + std::to_string(m.n_cols);
}

bool has_nan(const arma::mat& m) { return m.has_nan(); }

const std::vector<int> awkward_ints = {int_min, int_min + 1, -46342, -3, -1, 0, 1, 2, 5, int_max};

// n outside the range where n*(n-1) (or n*(n+1) with the diagonal) fits 32 bits.
bool pair_count_overflows(long long n, bool diagonal) {
  return diagonal ? (n < -46341 || n > 46340) : (n < -46340 || n > 46341);
}

TEST(Robustness, Adjacency) {
  for (int n : awkward_ints) {
    for (bool diagonal : {false, true}) {
      const Outcome counted = result_unless(pair_count_overflows(n, diagonal), Outcome::overflow);
      const std::string at = "n=" + std::to_string(n) + " diagonal=" + std::to_string(diagonal);
      expect(counted, [&] { n_connections(n, diagonal); }, "n_connections " + at);
      for (int row : {int_min, -1, 0, 1, int_max}) {
        // Counts near the pair limit are real gigabytes: only small ones and those that fail fast.
        if (std::abs(static_cast<long long>(n)) < 100 || std::abs(static_cast<long long>(n)) > 46341) {
          expect(counted, [&] { connection_indices(n, row, diagonal); }, "connection_indices " + at);
        }
      }
    }
    expect(result_unless(pair_count_overflows(n, false), Outcome::overflow),
           [&] { choose_two(n); }, "choose_two " + std::to_string(n));
  }
  for (const arma::vec& v : awkward_vectors()) {
    expect(Outcome::result, [&] { code_connections(v); }, "code_connections");
    // n x n from the rounded square root of the length; the pairs above the
    // diagonal need two columns.
    const auto n = static_cast<arma::uword>(std::round(std::sqrt(static_cast<double>(v.n_elem))));
    for (bool diagonal : {false, true}) {
      expect(result_unless(!diagonal && n < 2, Outcome::out_of_range),
             [&] { fold_directed_network(v, diagonal); },
             "fold_directed_network length " + std::to_string(v.n_elem));
    }
  }
  for (const arma::mat& m : awkward_matrices()) {
    for (bool full : {false, true}) {
      for (bool diagonal : {false, true}) {
        // Strictly above the diagonal needs a square matrix (a size error), of two
        // columns or more (a bounds error).
        const bool upper = !full && !diagonal;
        const Outcome expected = !upper                    ? Outcome::result
                                 : m.n_rows != m.n_cols    ? Outcome::logic_error
                                 : m.n_cols < 2            ? Outcome::out_of_range
                                                           : Outcome::result;
        expect(expected,
               [&] { network_to_vector(m, full, diagonal); }, "network_to_vector " + shape(m));
      }
    }
  }
  for (const auto& names : std::vector<std::vector<std::string>>{
           {}, {""}, {"a"}, {"", ""}, {"x & y", "\xc3\xa9", std::string(40, 'z'), "a"}}) {
    for (bool diagonal : {false, true}) {
      expect(Outcome::result, [&] { connection_names(names, diagonal); }, "connection_names");
    }
  }
}

TEST(Robustness, NormalizationAndNesting) {
  for (const arma::mat& m : awkward_matrices()) {
    expect(Outcome::result, [&] { normalize_networks(m); }, "normalize_networks " + shape(m));
    expect(Outcome::result, [&] { scale_networks(m); }, "scale_networks " + shape(m));
    for (double threshold : {nan, -1.0, 0.0, 1e-300, 0.5, 1.0, 2.0}) {
      for (int min_rows : {int_min, -1, 0, 1, int_max}) {
        const bool refused = !(threshold > 0.0 && threshold <= 1.0) || min_rows < 0;
        expect(result_unless(refused, Outcome::invalid_argument),
               [&] { nesting_candidates(m, threshold, min_rows); },
               "nesting_candidates threshold=" + std::to_string(threshold) +
                   " min_rows=" + std::to_string(min_rows));
      }
    }
  }
}

// Without rows in a group every statistic is NaN. Otherwise the columns of g1
// are taken in order with the same column of g2: the first one missing from
// g2 is a bounds error, and the first NaN stops the medians.
Outcome group_stats_outcome(const arma::mat& g1, const arma::mat& g2) {
  if (g1.n_rows == 0 || g2.n_rows == 0) return Outcome::result;
  for (arma::uword j = 0; j < g1.n_cols; ++j) {
    if (j >= g2.n_cols) return Outcome::out_of_range;
    if (g1.col(j).has_nan() || g2.col(j).has_nan()) return Outcome::logic_error;
  }
  return Outcome::result;
}

TEST(Robustness, Modeling) {
  const std::vector<arma::mat> matrices = awkward_matrices();
  for (const arma::mat& m : matrices) {
    // Column means of no rows cannot be subtracted.
    expect(result_unless(m.n_rows == 0, Outcome::logic_error), [&] { center_points(m); },
           "center_points " + shape(m));
    for (double level : awkward_values) {
      expect(Outcome::result, [&] { mean_ci(m, level); }, "mean_ci " + shape(m));
      // Quantiles sort each column, and sort() refuses NaN.
      expect(result_unless(has_nan(m), Outcome::logic_error), [&] { outlier_ci(m, level); },
             "outlier_ci " + shape(m));
    }
    for (const arma::mat& other : matrices) {
      expect(group_stats_outcome(m, other), [&] { group_stats(m, other); },
             "group_stats " + shape(m) + " and " + shape(other));
    }
  }
}

TEST(Robustness, Door) {
  const std::vector<std::vector<int>> segment_lists = {
      {}, {1}, {int_min, int_max, int_max, 0, 0, 0, 1, 1}, {3, 3, 3, 3, 3, 3, 3, 3, 3}};
  for (const arma::mat& block : awkward_matrices()) {
    for (const std::vector<int>& ids : segment_lists) {
      for (int size : {int_min, -1, 0, 1, 2, 5, int_max}) {
        for (bool mean : {false, true}) {
          for (bool linear : {false, true}) {
            expect(Outcome::result, [&] { lookback_block(block, size, mean, linear, ids); },
                   "lookback_block " + shape(block) + " size=" + std::to_string(size));
          }
        }
      }
      for (double alpha : awkward_values) {
        expect(Outcome::result, [&] { ema_block(block, ids, alpha); }, "ema_block " + shape(block));
      }
    }
  }
}

// Fewer than 2 points or columns are refused. Otherwise the degrees tried run
// from fixed_degree (or 1) up to what the points allow; when there is one to
// try, an unknown basis is refused, and so is an orthogonal basis over fewer
// distinct times than the degree needs (t of another length than the points
// is replaced by evenly spread times).
Outcome fit_outcome(const arma::mat& points, const arma::vec& t, int max_degree,
                    int fixed_degree, const std::string& basis) {
  if (points.n_rows < 2 || points.n_cols < 2) return Outcome::invalid_argument;
  const int n = static_cast<int>(points.n_rows);
  const int first = fixed_degree > 0 ? fixed_degree : 1;
  const int last = fixed_degree > 0 ? std::min(fixed_degree, n - 1)
                                    : std::min(max_degree, std::max(n - 2, 1));
  if (first > last || n < first + 1) return Outcome::result;
  if (basis == "other") return Outcome::invalid_argument;
  const arma::uword distinct =
      t.n_elem == points.n_rows ? arma::vec(arma::unique(t)).n_elem : points.n_rows;
  if (basis == "orthogonal" && static_cast<arma::uword>(first) >= distinct) {
    return Outcome::invalid_argument;
  }
  return Outcome::result;
}

TEST(Robustness, TrajectoryFitting) {
  const std::vector<arma::vec> vectors = awkward_vectors();
  for (const arma::mat& points : awkward_matrices()) {
    for (const arma::vec& t : {arma::vec(), arma::vec(points.n_rows, arma::fill::zeros),
                               arma::regspace(0.0, static_cast<double>(points.n_rows))}) {
      for (int degree : {int_min, -1, 0, 1, 3, int_max}) {
        for (const char* basis : {"orthogonal", "raw", "other"}) {
          const std::string at = shape(points) + " t=" + std::to_string(t.n_elem) +
                                 " degree=" + std::to_string(degree) + " basis=" + basis;
          expect(fit_outcome(points, t, degree, 0, basis),
                 [&] { fit_poly_loocv2d(points, t, degree, 0, "loocv", basis); },
                 "fit_poly_loocv2d max_degree " + at);
          expect(fit_outcome(points, t, 3, degree, basis),
                 [&] { fit_poly_loocv2d(points, t, 3, degree, "aic", basis); },
                 "fit_poly_loocv2d fixed_degree " + at);
        }
      }
    }
  }
  for (const arma::vec& c : vectors) {
    for (const arma::vec& t : vectors) {
      expect(Outcome::result, [&] { eval_curve(c, vectors.back(), t); }, "eval_curve");
      expect(Outcome::result, [&] { curve_derivatives(vectors.back(), c, t); },
             "curve_derivatives");
    }
  }
}

// Fewer times than points are refused. A point of A pairs with B once its time
// minus the offset reaches B's first time; a pair of points without two
// coordinates each is a bounds error.
Outcome turn_lag_outcome(const arma::mat& a, const arma::mat& b, const arma::vec& times_a,
                         const arma::vec& times_b, int smallest_offset) {
  if (times_a.n_elem < a.n_rows || times_b.n_elem < b.n_rows) return Outcome::invalid_argument;
  if (a.n_cols >= 2 && b.n_cols >= 2) return Outcome::result;
  if (b.n_rows == 0 || std::isnan(times_b[0])) return Outcome::result;
  for (arma::uword j = 0; j < a.n_rows; ++j) {
    if (times_a[j] - static_cast<double>(smallest_offset) >= times_b[0]) return Outcome::out_of_range;
  }
  return Outcome::result;
}

TEST(Robustness, TrajectoryComparison) {
  const std::vector<arma::vec> vectors = awkward_vectors();
  for (const arma::vec& c : vectors) {
    for (double bound : awkward_values) {
      expect(Outcome::result,
             [&] { integrated_distance(c, c, vectors.back(), arma::vec(), -bound, bound); },
             "integrated_distance");
      expect(Outcome::result, [&] { lagged_distance(c, arma::vec(), vectors.back(), c, bound); },
             "lagged_distance");
    }
  }
  const std::vector<arma::mat> matrices = awkward_matrices();
  for (const arma::mat& a : matrices) {
    for (const arma::mat& b : matrices) {
      expect(Outcome::result, [&] { dist_dist_correlation(a, b); },
             "dist_dist_correlation " + shape(a) + " and " + shape(b));
      // Times vectors one short, exact and one long; awkward times throughout.
      for (arma::uword extra : {0, 1, 2}) {
        const arma::uword n_a = a.n_rows + extra > 0 ? a.n_rows + extra - 1 : 0;
        const arma::vec times_a = cycled(n_a, extra);
        const arma::vec times_b = arma::regspace(0.0, static_cast<double>(b.n_rows + extra));
        const std::string at = shape(a) + " and " + shape(b) + " extra=" + std::to_string(extra);
        for (int lag : {int_min, -1, 0, 2, int_max}) {
          expect(turn_lag_outcome(a, b, times_a, times_b, lag),
                 [&] { signed_turn_lag(a, b, times_a, times_b, lag); }, "signed_turn_lag " + at);
          if (lag < 100) {
            // The sweep's largest target is that of its most negative offset.
            expect(turn_lag_outcome(a, b, times_a, times_b, -std::max(lag, 1)),
                   [&] { sweep_signed_turn_lags(a, b, times_a, times_b, lag); },
                   "sweep_signed_turn_lags " + at);
          }
        }
        expect(Outcome::overflow,
               [&] { sweep_signed_turn_lags(a, b, times_a, times_b, 1073741824); },
               "sweep_signed_turn_lags beyond the offset limit " + at);
      }
    }
  }
}

TEST(MemoryGuard, RefusesMoreThanIsAvailableAsBadAlloc) {
  EXPECT_NO_THROW(require_memory("small", 1 << 20));
  const std::size_t too_much = std::numeric_limits<std::size_t>::max();
  try {
    require_memory("some_routine", too_much);
    FAIL() << "no exception";
  } catch (const std::bad_alloc& error) {
    const std::string message = error.what();
    EXPECT_EQ(message.rfind("some_routine: the result needs " + std::to_string(too_much) +
                                " bytes, but only ",
                            0),
              0u)
        << message;
  }
  EXPECT_GT(available_memory(), 0u);
  EXPECT_EQ(saturating_product(std::size_t{1} << 40, std::size_t{1} << 40), too_much);
  EXPECT_EQ(saturating_product(3, 5), 15u);
}

}  // namespace
}  // namespace drem
