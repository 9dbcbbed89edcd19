#include "permutation.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace drem {

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// A relabelling reaches the observed statistic when it is at least this share
// below it: the same split of the units, reached along another path of
// roundings (the groups' roles swapped, say), must count as a tie.
constexpr double tie_tolerance = 1e-10;

void check_permutations(const char* caller, int permutations) {
  if (permutations < 0) {
    throw std::invalid_argument(std::string(caller) + ": permutations must be >= 0");
  }
}

// The positions of the labelled units (label 0 or 1) and their labels.
struct Labelled {
  arma::uvec units;
  std::vector<unsigned char> labels;
};

Labelled labelled_units(const char* caller, const arma::Col<arma::s64>& labels, arma::uword n) {
  if (labels.n_elem != n) {
    throw std::invalid_argument(std::string(caller) + ": labels need one entry per unit");
  }
  Labelled chosen;
  std::vector<arma::uword> units;
  for (arma::uword j = 0; j < n; ++j) {
    if (labels[j] == 0 || labels[j] == 1) {
      units.push_back(j);
      chosen.labels.push_back(static_cast<unsigned char>(labels[j]));
    }
  }
  chosen.units = arma::uvec(units);
  return chosen;
}

// Welch's |t| of group 1 against group 0 for each row of x (a column per
// unit), from sums of the values shifted by the row means (which keeps the
// sums of squares free of cancellation).
class WelchT {
 public:
  explicit WelchT(const arma::mat& x) : x_(x.each_col() - arma::mean(x, 1)) {
    sums_ = arma::sum(x_, 1);
    squares_ = arma::sum(arma::square(x_), 1);
  }

  arma::vec statistic(const std::vector<unsigned char>& labels) const {
    const arma::uword m = x_.n_rows;
    arma::vec s1(m, arma::fill::zeros), q1(m, arma::fill::zeros);
    double n1 = 0;
    for (arma::uword j = 0; j < labels.size(); ++j) {
      if (labels[j] == 0) continue;
      const double* column = x_.colptr(j);
      for (arma::uword r = 0; r < m; ++r) {
        s1[r] += column[r];
        q1[r] += column[r] * column[r];
      }
      n1 += 1;
    }
    const double n0 = static_cast<double>(labels.size()) - n1;
    arma::vec t(m);
    for (arma::uword r = 0; r < m; ++r) {
      t[r] = welch_t(s1[r], q1[r], n1, sums_[r] - s1[r], squares_[r] - q1[r], n0);
    }
    return t;
  }

 private:
  static double welch_t(double s1, double q1, double n1, double s0, double q0, double n0) {
    if (n1 < 2 || n0 < 2) return nan;
    const double m1 = s1 / n1, m0 = s0 / n0;
    const double v1 = std::max(q1 - s1 * m1, 0.0) / (n1 - 1);
    const double v0 = std::max(q0 - s0 * m0, 0.0) / (n0 - 1);
    const double se = std::sqrt(v1 / n1 + v0 / n0);
    return se > 0 ? std::fabs(m1 - m0) / se : nan;
  }

  arma::mat x_;
  arma::vec sums_, squares_;
};

// |Pearson's r| of each row of x (a column per unit) with y.
arma::vec abs_correlation(const arma::mat& x, const arma::vec& y) {
  const arma::vec dy = y - arma::mean(y);
  const arma::mat dx = x.each_col() - arma::mean(x, 1);
  const double yy = arma::dot(dy, dy);
  arma::vec r(x.n_rows);
  for (arma::uword i = 0; i < x.n_rows; ++i) {
    const arma::rowvec row = dx.row(i);
    const double xx = arma::dot(row, row);
    r[i] = xx > 0 && yy > 0 ? std::fabs(arma::dot(row, dy)) / std::sqrt(xx * yy) : nan;
  }
  return r;
}

// The coordinates of `members` (columns of the centred rows) on the axis
// through the direction d, as a 1 x units matrix; empty when d is zero.
arma::mat coordinates_along(const arma::vec& d, const arma::mat& members) {
  const double length = arma::norm(d);
  if (!(length > 0)) return {};
  return (d / length).t() * members;
}

// Counts the relabellings (Fisher-Yates shuffles of `labels`) whose statistic
// reaches the observed one, the statistic of `labels` as given.
template <typename Label, typename Statistic>
PermutationCounts count_relabellings(std::vector<Label> labels, int permutations,
                                     std::uint64_t seed, Statistic statistic) {
  PermutationCounts result;
  result.observed = statistic(labels);
  result.at_least.zeros(result.observed.n_elem);
  std::mt19937_64 generator(seed);
  for (int draw = 0; draw < permutations; ++draw) {
    std::shuffle(labels.begin(), labels.end(), generator);
    const arma::vec value = statistic(labels);
    for (arma::uword r = 0; r < value.n_elem; ++r) {
      const double observed = result.observed[r];
      result.at_least[r] += value[r] >= observed - tie_tolerance * observed;
    }
  }
  return result;
}

// Group 1's mean minus group 0's over the columns of x: only group 1's sum is
// taken, group 0's is the total less it (half the work of every relabelling).
class MeanDifference {
 public:
  explicit MeanDifference(const arma::mat& x) : x_(x), total_(arma::sum(x, 1)) {}

  arma::vec operator()(const std::vector<unsigned char>& labels) const {
    arma::vec sum(x_.n_rows, arma::fill::zeros);
    double* s = sum.memptr();
    double n1 = 0;
    for (arma::uword j = 0; j < labels.size(); ++j) {
      if (labels[j] == 0) continue;
      const double* column = x_.colptr(j);
      for (arma::uword r = 0; r < x_.n_rows; ++r) s[r] += column[r];
      n1 += 1;
    }
    const double n0 = static_cast<double>(labels.size()) - n1;
    return sum / n1 - (total_ - sum) / n0;
  }

 private:
  const arma::mat& x_;
  arma::vec total_;
};

}  // namespace

PermutationCounts permuted_t(const arma::mat& values, const arma::Col<arma::s64>& labels,
                             int permutations, std::uint64_t seed) {
  constexpr const char* caller = "permuted_t";
  check_permutations(caller, permutations);
  const Labelled chosen = labelled_units(caller, labels, values.n_cols);
  const WelchT welch(values.cols(chosen.units));
  return count_relabellings(
      chosen.labels, permutations, seed,
      [&](const std::vector<unsigned char>& l) { return welch.statistic(l); });
}

PermutationCounts permuted_r(const arma::mat& values, const arma::vec& y, int permutations,
                             std::uint64_t seed) {
  constexpr const char* caller = "permuted_r";
  check_permutations(caller, permutations);
  if (y.n_elem != values.n_cols) {
    throw std::invalid_argument(std::string(caller) + ": y needs one value per unit");
  }
  return count_relabellings(std::vector<double>(y.begin(), y.end()), permutations, seed,
                            [&](const std::vector<double>& v) {
                              return abs_correlation(values, arma::vec(v));
                            });
}

PermutationCounts permuted_group_axis(const arma::mat& rows, const arma::Col<arma::s64>& labels,
                                      int permutations, std::uint64_t seed) {
  constexpr const char* caller = "permuted_group_axis";
  check_permutations(caller, permutations);
  const Labelled chosen = labelled_units(caller, labels, rows.n_cols);
  const arma::mat members = (rows.each_col() - arma::mean(rows, 1)).eval().cols(chosen.units);
  const MeanDifference mean_difference(members);
  return count_relabellings(chosen.labels, permutations, seed,
                            [&](const std::vector<unsigned char>& l) -> arma::vec {
                              const arma::mat coords =
                                  coordinates_along(mean_difference(l), members);
                              if (coords.is_empty()) return arma::vec(1).fill(nan);
                              return WelchT(coords).statistic(l);
                            });
}

PermutationCounts permuted_variable_axis(const arma::mat& rows, const arma::vec& y,
                                         int permutations, std::uint64_t seed) {
  constexpr const char* caller = "permuted_variable_axis";
  check_permutations(caller, permutations);
  if (y.n_elem != rows.n_cols) {
    throw std::invalid_argument(std::string(caller) + ": y needs one value per unit");
  }
  const arma::mat centred = rows.each_col() - arma::mean(rows, 1);
  return count_relabellings(std::vector<double>(y.begin(), y.end()), permutations, seed,
                            [&](const std::vector<double>& v) -> arma::vec {
                              const arma::vec shuffled(v);
                              const arma::mat coords = coordinates_along(
                                  centred * (shuffled - arma::mean(shuffled)), centred);
                              if (coords.is_empty()) return arma::vec(1).fill(nan);
                              return abs_correlation(coords, shuffled);
                            });
}

}  // namespace drem
