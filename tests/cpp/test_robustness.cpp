// Every core routine over awkward inputs, so that the sanitizer build
// (`make sanitize`) sees each of them run: empty and one-element shapes, NaN,
// infinities, signed zeros, subnormals, values near overflow, and ints at the
// 32-bit edges. A call may return or throw a standard exception; reading or
// writing out of bounds, overflowing a signed int or leaking is what the
// sanitizers report.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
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

// Runs `call`; a standard exception is an acceptable outcome.
void survives(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception&) {
  }
}

const std::vector<int> awkward_ints = {int_min, int_min + 1, -46342, -3, -1, 0, 1, 2, 5, int_max};

TEST(Robustness, Adjacency) {
  for (int n : awkward_ints) {
    for (bool diagonal : {false, true}) {
      survives([&] { n_connections(n, diagonal); });
      for (int row : {int_min, -1, 0, 1, int_max}) {
        // Counts near the pair limit are real gigabytes: only small ones and those that fail fast.
        if (std::abs(static_cast<long long>(n)) < 100 || std::abs(static_cast<long long>(n)) > 46341) {
          survives([&] { connection_indices(n, row, diagonal); });
        }
      }
    }
    survives([&] { choose_two(n); });
  }
  for (const arma::vec& v : awkward_vectors()) {
    survives([&] { code_connections(v); });
    for (bool diagonal : {false, true}) survives([&] { fold_directed_network(v, diagonal); });
  }
  for (const arma::mat& m : awkward_matrices()) {
    for (bool full : {false, true}) {
      for (bool diagonal : {false, true}) survives([&] { network_to_vector(m, full, diagonal); });
    }
  }
  for (const auto& names : std::vector<std::vector<std::string>>{
           {}, {""}, {"a"}, {"", ""}, {"x & y", "\xc3\xa9", std::string(40, 'z'), "a"}}) {
    for (bool diagonal : {false, true}) survives([&] { connection_names(names, diagonal); });
  }
}

TEST(Robustness, NormalizationAndNesting) {
  for (const arma::mat& m : awkward_matrices()) {
    survives([&] { normalize_networks(m); });
    survives([&] { scale_networks(m); });
    for (double threshold : {nan, -1.0, 0.0, 1e-300, 0.5, 1.0, 2.0}) {
      for (int min_rows : {int_min, -1, 0, 1, int_max}) {
        survives([&] { nesting_candidates(m, threshold, min_rows); });
      }
    }
  }
}

TEST(Robustness, Modeling) {
  const std::vector<arma::mat> matrices = awkward_matrices();
  for (const arma::mat& m : matrices) {
    survives([&] { center_points(m); });
    for (double level : awkward_values) {
      survives([&] { mean_ci(m, level); });
      survives([&] { outlier_ci(m, level); });
    }
    for (const arma::mat& other : matrices) survives([&] { group_stats(m, other); });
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
            survives([&] { lookback_block(block, size, mean, linear, ids); });
          }
        }
      }
      for (double alpha : awkward_values) survives([&] { ema_block(block, ids, alpha); });
    }
  }
}

TEST(Robustness, TrajectoryFitting) {
  const std::vector<arma::vec> vectors = awkward_vectors();
  for (const arma::mat& points : awkward_matrices()) {
    for (const arma::vec& t : {arma::vec(), arma::vec(points.n_rows, arma::fill::zeros),
                               arma::regspace(0.0, static_cast<double>(points.n_rows))}) {
      for (int degree : {int_min, -1, 0, 1, 3, int_max}) {
        for (const char* basis : {"orthogonal", "raw", "other"}) {
          survives([&] { fit_poly_loocv2d(points, t, degree, 0, "loocv", basis); });
          survives([&] { fit_poly_loocv2d(points, t, 3, degree, "aic", basis); });
        }
      }
    }
  }
  for (const arma::vec& c : vectors) {
    for (const arma::vec& t : vectors) {
      survives([&] { eval_curve(c, vectors.back(), t); });
      survives([&] { curve_derivatives(vectors.back(), c, t); });
    }
  }
}

TEST(Robustness, TrajectoryComparison) {
  const std::vector<arma::vec> vectors = awkward_vectors();
  for (const arma::vec& c : vectors) {
    for (double bound : awkward_values) {
      survives([&] { integrated_distance(c, c, vectors.back(), arma::vec(), -bound, bound); });
      survives([&] { lagged_distance(c, arma::vec(), vectors.back(), c, bound); });
    }
  }
  const std::vector<arma::mat> matrices = awkward_matrices();
  for (const arma::mat& a : matrices) {
    for (const arma::mat& b : matrices) {
      survives([&] { dist_dist_correlation(a, b); });
      // Times vectors one short, exact and one long; awkward times throughout.
      for (arma::uword extra : {0, 1, 2}) {
        const arma::uword n_a = a.n_rows + extra > 0 ? a.n_rows + extra - 1 : 0;
        const arma::vec times_a = cycled(n_a, extra);
        const arma::vec times_b = arma::regspace(0.0, static_cast<double>(b.n_rows + extra));
        for (int lag : {int_min, -1, 0, 2, int_max}) {
          survives([&] { signed_turn_lag(a, b, times_a, times_b, lag); });
          if (lag < 100) survives([&] { sweep_signed_turn_lags(a, b, times_a, times_b, lag); });
        }
        survives([&] { sweep_signed_turn_lags(a, b, times_a, times_b, 1073741824); });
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
