#include "trajectory_compare.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "counts.h"
#include "memory.h"
#include "parallel.h"
#include "trajectory_fit.h"

namespace drem {

namespace {

using arma::uword;

// ---------------------------------------------------------------------------
// Quadrature

constexpr uword rule_points = 32;

// Golub-Welsch for the Legendre weight: the eigenvalues of the symmetric
// tridiagonal Jacobi matrix are the nodes, and the squared first components of
// its unit eigenvectors, times 2 (the weight's total mass), the weights.
GaussLegendreRule build_gauss_legendre_rule() {
  arma::mat jacobi(rule_points, rule_points, arma::fill::zeros);
  for (uword k = 1; k < rule_points; ++k) {
    const double kd = static_cast<double>(k);
    const double beta = kd / std::sqrt(4.0 * kd * kd - 1.0);
    jacobi(k, k - 1) = beta;
    jacobi(k - 1, k) = beta;
  }
  arma::vec values;
  arma::mat vectors;
  // A failed decomposition leaves the outputs empty; throwing keeps the rule
  // unbuilt, so the next caller tries again.
  if (!arma::eig_sym(values, vectors, jacobi)) {
    throw std::runtime_error("gauss_legendre_rule: eigendecomposition of the Jacobi matrix failed");
  }
  arma::vec weights = 2.0 * arma::square(vectors.row(0).t());
  return GaussLegendreRule{std::move(values), std::move(weights)};
}

double distance(double ax, double ay, double bx, double by) {
  const double dx = ax - bx;
  const double dy = ay - by;
  return std::sqrt(dx * dx + dy * dy);
}

// Sum over the nodes k, in order, of distance_at(half * node_k + mid) * weight_k:
// the one loop behind both curve integrals, so that lagged_distance at lag 0
// repeats integrated_distance on [0, 1] operation for operation.
template <typename DistanceAt>
double weighted_node_sum(double half, double mid, DistanceAt distance_at) {
  const GaussLegendreRule& rule = gauss_legendre_rule();
  double acc = 0.0;
  for (uword k = 0; k < rule_points; ++k) {
    const double t = half * rule.nodes[k] + mid;
    acc = acc + distance_at(t) * rule.weights[k];
  }
  return acc;
}

// ---------------------------------------------------------------------------
// Turn lags

void check_turn_lag_points(const char* caller, const char* name, const arma::mat& points,
                           const char* times_name, const arma::vec& times) {
  // Row counts, and with them the pair counts, are 32-bit signed integers.
  checked_count(caller, (std::string("row count of ") + name).c_str(), points.n_rows);
  if (times.n_elem < points.n_rows) {
    throw std::invalid_argument(std::string(caller) + ": " + times_name + " has " +
                                std::to_string(times.n_elem) + " entries but " + name +
                                " has " + std::to_string(points.n_rows) + " rows");
  }
}

void check_turn_lag_inputs(const char* caller, const arma::mat& pts_a, const arma::mat& pts_b,
                           const arma::vec& times_a, const arma::vec& times_b) {
  check_turn_lag_points(caller, "pts_a", pts_a, "times_a", times_a);
  check_turn_lag_points(caller, "pts_b", pts_b, "times_b", times_b);
}

// The scan of times_b for a target stops at the first time that is NaN or above
// the target. Within the NaN-free prefix of times_b, that is where the running
// maximum first exceeds the target; the scan never gets past the first NaN.
// So the scan's end is the number of entries of this running maximum that are
// <= target, found by a search instead of a rescan from the first B point.
std::vector<double> scan_limits(const arma::vec& times_b, uword n_b) {
  std::vector<double> limits;
  limits.reserve(n_b);
  double running_max = -std::numeric_limits<double>::infinity();
  for (uword k = 0; k < n_b && !std::isnan(times_b[k]); ++k) {
    running_max = std::max(running_max, times_b[k]);
    limits.push_back(running_max);
  }
  return limits;
}

// The scan end for a target (not NaN) below `upper`, that is with
// limits[upper - 1] > target: the number of leading `limits` <= target.
// Galloping down from `upper` costs the logarithm of the distance moved.
uword scan_end_below(const std::vector<double>& limits, uword upper, double target) {
  uword hi = upper - 1;  // the end is at most hi ...
  uword lo = hi;         // ... and at least lo once the loop is done
  uword step = 1;
  while (lo > 0 && limits[lo - 1] > target) {
    hi = lo - 1;
    lo = hi > step ? hi - step : 0;
    step *= 2;
  }
  return static_cast<uword>(std::upper_bound(limits.begin() + lo, limits.begin() + hi, target) -
                            limits.begin());
}

// Scan ends of one A point's targets, time - offset for consecutive offsets.
// Times are often whole numbers (turns) spread over not many more wholes than
// there are B points. Then a table holds the end of every whole target from
// the first limit to the last, and the ends of a whole time's targets are a
// run of table entries read backwards: no search, no branch to mispredict.
class ScanEnds {
 public:
  ScanEnds(const arma::vec& times_b, uword n_b) : limits_(scan_limits(times_b, n_b)) {
    if (limits_.empty()) return;
    const double first = std::floor(limits_.front()), last = std::ceil(limits_.back());
    // Also false for an infinite first or last limit.
    if (!(-exact_whole <= first && last <= exact_whole)) return;
    if (last - first >= 4.0 * static_cast<double>(limits_.size())) return;  // a sparse table
    first_whole_ = static_cast<std::int64_t>(first);
    // Entry 1 + w: the end of target first + w; entry 0 and the last one stand
    // for every target below and above the table.
    whole_ends_.resize(static_cast<uword>(last - first) + 3);
    uword end = 0;
    for (uword w = 0; w + 2 < whole_ends_.size(); ++w) {
      while (end < limits_.size() && limits_[end] <= first + static_cast<double>(w)) ++end;
      whole_ends_[w + 1] = end;
    }
    whole_ends_.back() = limits_.size();
  }

  uword size() const { return limits_.size(); }

  // ends[i] = the scan end of target time - (first_offset + i), i < ends.size(),
  // for a time that is not NaN. `end` is the end of a target at or above the
  // first one (size() will do) and becomes the last end written.
  void fill(double time, int first_offset, std::vector<uword>& ends, uword& end) const {
    if (!whole_ends_.empty() && -exact_whole <= time && time <= exact_whole &&
        static_cast<double>(static_cast<std::int64_t>(time)) == time) {
      // Whole times and offsets below 2^52 and 2^31: each target is exact.
      const std::int64_t top = static_cast<std::int64_t>(time) - first_offset - first_whole_;
      const auto last_entry = static_cast<std::int64_t>(whole_ends_.size()) - 1;
      for (uword i = 0; i < ends.size(); ++i) {
        const std::int64_t entry = top - static_cast<std::int64_t>(i) + 1;
        ends[i] = whole_ends_[std::clamp<std::int64_t>(entry, 0, last_entry)];
      }
      end = ends.back();
      return;
    }
    for (uword i = 0; i < ends.size(); ++i) {
      const double target = time - static_cast<double>(first_offset + static_cast<int>(i));
      if (end > 0 && limits_[end - 1] > target) end = scan_end_below(limits_, end, target);
      ends[i] = end;
    }
  }

 private:
  static constexpr double exact_whole = 4503599627370496.0;  // 2^52: wholes and their sums exact

  std::vector<double> limits_;
  std::vector<uword> whole_ends_;  // empty: no table
  std::int64_t first_whole_ = 0;
};

// Distance between row j of A and row p of B through the checked element
// access: a point set with fewer than 2 columns fails at the first measured pair.
double pair_distance(const arma::mat& pts_a, uword j, const arma::mat& pts_b, uword p) {
  return distance(pts_a(j, 0), pts_a(j, 1), pts_b(p, 0), pts_b(p, 1));
}

// Pair distance sums and pair counts of the offsets first_offset,
// first_offset + 1, ... (one entry per offset), the points of A taken in row
// order for every offset.
struct OffsetTotals {
  std::vector<double> sums;
  std::vector<int> counts;
};

// Offsets whose scan ends are found at a time before their pairs are measured.
constexpr uword offsets_per_block = 64;

OffsetTotals turn_lag_totals(const arma::mat& pts_a, const arma::mat& pts_b,
                             const arma::vec& times_a, const arma::vec& times_b, int first_offset,
                             uword n_offsets) {
  OffsetTotals totals{std::vector<double>(n_offsets, 0.0), std::vector<int>(n_offsets, 0)};
  const ScanEnds scan(times_b, pts_b.n_rows);
  if (scan.size() == 0) return totals;  // no B time before the first NaN: no pairs
  const bool has_xy = pts_a.n_cols >= 2 && pts_b.n_cols >= 2;
  const double* bx = has_xy ? pts_b.colptr(0) : nullptr;
  const double* by = has_xy ? pts_b.colptr(1) : nullptr;
  std::vector<uword> ends;
  uword partners[offsets_per_block], slot[offsets_per_block];
  double partner_distances[offsets_per_block];
  for (uword j = 0; j < pts_a.n_rows; ++j) {
    if (std::isnan(times_a[j])) continue;  // a NaN target ends every scan before the first B point
    uword end = scan.size();
    for (uword first = 0; first < n_offsets; first += offsets_per_block) {
      ends.resize(std::min(offsets_per_block, n_offsets - first));
      scan.fill(times_a[j], first_offset + static_cast<int>(first), ends, end);
      // Targets fall as the offset grows, and their ends with them: ends[i] > 0
      // for the first `paired` offsets only.
      if (ends[0] == 0) break;  // no partner here, nor at any larger offset
      uword paired = ends.size();
      if (ends.back() == 0) paired -= std::count(ends.begin(), ends.end(), uword{0});
      if (!has_xy) pair_distance(pts_a, j, pts_b, ends[0] - 1);  // raises the index error
      // Neighbouring offsets often share a partner: each is measured once.
      // Partner i is partners[slot[i]], listed without a branch to mispredict.
      uword n_partners = 0;
      uword previous_end = 0;  // no partner: differs from every end listed
      for (uword i = 0; i < paired; ++i) {
        partners[n_partners] = ends[i] - 1;
        n_partners += ends[i] != previous_end;
        previous_end = ends[i];
        slot[i] = n_partners - 1;
      }
      const double ax = pts_a.at(j, 0), ay = pts_a.at(j, 1);
      for (uword k = 0; k < n_partners; ++k) {
        partner_distances[k] = distance(ax, ay, bx[partners[k]], by[partners[k]]);
      }
      double* sums = totals.sums.data() + first;
      int* counts = totals.counts.data() + first;
      for (uword i = 0; i < paired; ++i) {
        // d + sum, row by row: each offset's sum is bit-identical to a scan of it alone.
        sums[i] = partner_distances[slot[i]] + sums[i];
        ++counts[i];
      }
    }
  }
  return totals;
}

double mean_distance(double sum, int count) { return count > 0 ? sum / count : 0.0; }

// M of the offsets -M ... M: max_lag, or 1 if max_lag < 1.
int sweep_half_width(int max_lag) {
  constexpr int widest = (std::numeric_limits<int>::max() - 1) / 2;
  if (max_lag > widest) {
    throw std::overflow_error("sweep_signed_turn_lags: max_lag = " + std::to_string(max_lag) +
                              " exceeds " + std::to_string(widest) +
                              "; 2*max_lag+1 offsets must fit a 32-bit signed integer");
  }
  return max_lag > 0 ? max_lag : 1;
}

// ---------------------------------------------------------------------------
// Distance structures

// Four doubles handled as one (two SSE2 registers, or one AVX2 register in the
// AVX2 build); the same arithmetic lane by lane in either build.
typedef double lanes4 __attribute__((vector_size(32)));
typedef double lanes4_unaligned __attribute__((vector_size(32), aligned(8)));

lanes4 load4(const double* p) { return *reinterpret_cast<const lanes4_unaligned*>(p); }
void store4(double* p, lanes4 v) { *reinterpret_cast<lanes4_unaligned*>(p) = v; }
double lane_sum(lanes4 v) { return (v[0] + v[1]) + (v[2] + v[3]); }

// The pairs of a large set are taken in strips: the rows i0 .. i0 + 3 of a
// strip with the columns j > i of a chunk of consecutive points j0 ...
constexpr uword strip_rows = 4;
constexpr uword chunk_points = 1024;  // a multiple of 8
// Below this many pairs times coordinates (about 0.3 ms alone) a call stays
// on the calling thread; from here two threads take 0.7 of the time on an
// idle machine, and no more than one when the other core is busy.
constexpr double parallel_pair_coordinates = 2097152.0;

// The points in groups of 8, each group's coordinates one after another and
// each coordinate of its 8 points side by side: coordinate c of point j at
// [(j / 8) * p * 8 + c * 8 + j % 8]. A strip walks a group in one sequential
// read. Points from n up, to the end of the last group and one group more,
// are zeros, so that strips read whole groups past the last point.
struct PackedPoints {
  std::vector<double> values;
  uword p;

  const double* group(uword j) const { return values.data() + (j / 8) * p * 8; }
  const double* point(uword j) const { return group(j) + j % 8; }  // coordinates 8 apart
};

PackedPoints packed_points(const arma::mat& points) {
  const uword n = points.n_rows, p = points.n_cols;
  PackedPoints packed{std::vector<double>(((n + 7) / 8 + 1) * 8 * p, 0.0), p};
  for (uword c = 0; c < p; ++c) {
    const double* column = points.colptr(c);
    for (uword j = 0; j < n; ++j) packed.values[(j / 8) * p * 8 + c * 8 + j % 8] = column[j];
  }
  return packed;
}

// sq[a * chunk_points + k] = the squared distance between points i0 + a and
// j0 + k, for a < 4 and k < width (j0 and width multiples of 8): the squares
// of the coordinate differences (point j minus point i) summed over the
// coordinates in order.
DREM_VECTOR_CLONES
void squared_distances(const PackedPoints& points, uword i0, uword j0, uword width, double* sq) {
  const uword p = points.p;
  const double* row[strip_rows];
  for (uword a = 0; a < strip_rows; ++a) row[a] = points.point(i0 + a);
  for (uword k = 0; k < width; k += 8) {
    const double* group = points.group(j0 + k);
    lanes4 acc[strip_rows][2] = {};
    for (uword c = 0; c < p; ++c) {
      const lanes4 near = load4(group + c * 8), far = load4(group + c * 8 + 4);
      for (uword a = 0; a < strip_rows; ++a) {
        const double xi = row[a][c * 8];
        const lanes4 d0 = near - xi, d1 = far - xi;
        acc[a][0] += d0 * d0;
        acc[a][1] += d1 * d1;
      }
    }
    for (uword a = 0; a < strip_rows; ++a) {
      store4(sq + a * chunk_points + k, acc[a][0]);
      store4(sq + a * chunk_points + k + 4, acc[a][1]);
    }
  }
}

// Count and means of a set of pairs' distances (dX, dY), and the sums of the
// squared and crossed deviations from the means.
struct PairMoments {
  double count = 0.0, mean_x = 0.0, mean_y = 0.0, sxx = 0.0, syy = 0.0, sxy = 0.0;
};

// `into` becomes the moments of its pairs and those of `part` together (the
// pairwise update of Chan, Golub and LeVeque): sums about each part's own mean
// lose nothing to cancellation, as the two-pass sums about the overall mean do.
void absorb(PairMoments& into, const PairMoments& part) {
  if (part.count == 0.0) return;
  if (into.count == 0.0) {
    into = part;
    return;
  }
  const double count = into.count + part.count;
  const double dx = part.mean_x - into.mean_x;
  const double dy = part.mean_y - into.mean_y;
  const double share = part.count / count;
  const double weight = into.count * share;
  into.mean_x += dx * share;
  into.mean_y += dy * share;
  into.sxx += part.sxx + dx * dx * weight;
  into.syy += part.syy + dy * dy * weight;
  into.sxy += part.sxy + dx * dy * weight;
  into.count = count;
}

// Moments of the pairs of one strip and chunk, from their squared distances:
// row a holds the pairs k = first[a] .. width - 1 (none for a >= rows). Sums
// run over four lanes, k modulo 4, then across the lanes; the entries outside
// the pairs are set to add exactly nothing (0, then the mean).
DREM_VECTOR_CLONES
PairMoments chunk_moments(double* dx, double* dy, const uword* first, uword rows, uword width) {
  const uword padded = (width + 3) / 4 * 4;
  double count = 0.0;
  lanes4 sum_x = {}, sum_y = {};
  for (uword a = 0; a < rows; ++a) {
    double* x = dx + a * chunk_points;
    double* y = dy + a * chunk_points;
    for (uword k = 0; k < padded; ++k) {
      x[k] = std::sqrt(x[k]);
      y[k] = std::sqrt(y[k]);
    }
    std::fill(x, x + first[a], 0.0);
    std::fill(y, y + first[a], 0.0);
    std::fill(x + width, x + padded, 0.0);
    std::fill(y + width, y + padded, 0.0);
    count += static_cast<double>(width - first[a]);
    for (uword k = 0; k < padded; k += 4) {
      sum_x += load4(x + k);
      sum_y += load4(y + k);
    }
  }
  PairMoments moments;
  if (count == 0.0) return moments;
  moments.count = count;
  moments.mean_x = lane_sum(sum_x) / count;
  moments.mean_y = lane_sum(sum_y) / count;
  lanes4 sxx = {}, syy = {}, sxy = {};
  for (uword a = 0; a < rows; ++a) {
    double* x = dx + a * chunk_points;
    double* y = dy + a * chunk_points;
    std::fill(x, x + first[a], moments.mean_x);
    std::fill(y, y + first[a], moments.mean_y);
    std::fill(x + width, x + padded, moments.mean_x);
    std::fill(y + width, y + padded, moments.mean_y);
    for (uword k = 0; k < padded; k += 4) {
      const lanes4 u = load4(x + k) - moments.mean_x;
      const lanes4 v = load4(y + k) - moments.mean_y;
      sxx += u * u;
      syy += v * v;
      sxy += u * v;
    }
  }
  moments.sxx = lane_sum(sxx);
  moments.syy = lane_sum(syy);
  moments.sxy = lane_sum(sxy);
  return moments;
}

// Moments of the pairs (i, j), j > i, of the strip of rows i0 .. i0 + 3, chunk
// after chunk; chunks start at whole groups of points.
PairMoments strip_moments(const PackedPoints& x, const PackedPoints& y, uword n, uword i0,
                          std::vector<double>& buffer) {
  double* dx = buffer.data();
  double* dy = dx + strip_rows * chunk_points;
  const uword rows = std::min(strip_rows, n - 1 - i0);  // rows with a pair
  PairMoments moments;
  for (uword j0 = (i0 + 1) / 8 * 8; j0 < n; j0 += chunk_points) {
    const uword width = std::min(chunk_points, n - j0);
    const uword computed = (width + 7) / 8 * 8;
    squared_distances(x, i0, j0, computed, dx);
    squared_distances(y, i0, j0, computed, dy);
    uword first[strip_rows];
    for (uword a = 0; a < strip_rows; ++a) {
      first[a] = std::min(width, i0 + a + 1 > j0 ? i0 + a + 1 - j0 : 0);
    }
    absorb(moments, chunk_moments(dx, dy, first, rows, width));
  }
  return moments;
}

}  // namespace

const GaussLegendreRule& gauss_legendre_rule() {
  return built_once<build_gauss_legendre_rule>();
}

double integrated_distance(const arma::vec& coeffs_ax, const arma::vec& coeffs_ay,
                           const arma::vec& coeffs_bx, const arma::vec& coeffs_by,
                           double t_start, double t_end) {
  if (t_start >= t_end) return 0.0;  // a NaN bound goes on and makes the result NaN
  const double mid = (t_end + t_start) * 0.5;
  const double half = (t_end - t_start) * 0.5;
  const double acc = weighted_node_sum(half, mid, [&](double t) {
    return distance(poly_eval(coeffs_ax, t), poly_eval(coeffs_ay, t), poly_eval(coeffs_bx, t),
                    poly_eval(coeffs_by, t));
  });
  return half * acc;
}

double lagged_distance(const arma::vec& coeffs_fol_x, const arma::vec& coeffs_fol_y,
                       const arma::vec& coeffs_ldr_x, const arma::vec& coeffs_ldr_y,
                       double lag) {
  if (lag < 0.0 || lag >= 0.999) return 0.0;
  // [-1, 1] mapped onto [lag, 1], where follower and leader both exist.
  const double a = 1.0 - lag;
  const double mid = (lag + 1.0) * 0.5;
  const double half = 0.5 * a;
  const double acc = weighted_node_sum(half, mid, [&](double t) {
    const double s = t - lag;
    return distance(poly_eval(coeffs_fol_x, t), poly_eval(coeffs_fol_y, t),
                    poly_eval(coeffs_ldr_x, s), poly_eval(coeffs_ldr_y, s));
  });
  // False for a NaN lag, which passed the range tests above.
  if (a > 1e-6) return (acc * half) / a;
  return 0.0;
}

TurnLagResult signed_turn_lag(const arma::mat& pts_a, const arma::mat& pts_b,
                              const arma::vec& times_a, const arma::vec& times_b, int delta) {
  check_turn_lag_inputs("signed_turn_lag", pts_a, pts_b, times_a, times_b);
  const OffsetTotals totals = turn_lag_totals(pts_a, pts_b, times_a, times_b, delta, 1);
  return TurnLagResult{totals.counts[0], mean_distance(totals.sums[0], totals.counts[0])};
}

TurnLagSweep sweep_signed_turn_lags(const arma::mat& pts_a, const arma::mat& pts_b,
                                    const arma::vec& times_a, const arma::vec& times_b,
                                    int max_lag) {
  const int m = sweep_half_width(max_lag);
  check_turn_lag_inputs("sweep_signed_turn_lags", pts_a, pts_b, times_a, times_b);
  const uword n_offsets = 2 * static_cast<uword>(m) + 1;
  // Per offset: the three result vectors, and the work totals.
  require_result_memory("sweep_signed_turn_lags",
                        (2 * sizeof(arma::s64) + sizeof(double)) * n_offsets,
                        (sizeof(double) + sizeof(int)) * n_offsets);
  const OffsetTotals totals = turn_lag_totals(pts_a, pts_b, times_a, times_b, -m, n_offsets);

  TurnLagSweep sweep{0, 0.0, arma::Col<arma::s64>(n_offsets), arma::vec(n_offsets),
                     arma::Col<arma::s64>(n_offsets)};
  double best = std::numeric_limits<double>::infinity();
  for (uword i = 0; i < n_offsets; ++i) {
    const int offset = static_cast<int>(i) - m;
    const int count = totals.counts[i];
    const double mean = mean_distance(totals.sums[i], count);
    sweep.lags[i] = offset;
    sweep.mean_distances[i] = mean;
    sweep.valid_counts[i] = count;
    // Strictly smaller: ties keep the most negative offset, and a NaN mean never wins.
    if (count > 0 && mean < best) {
      best = mean;
      sweep.best_lag = offset;
    }
  }
  sweep.min_mean_distance = best > std::numeric_limits<double>::max() ? 0.0 : best;
  return sweep;
}

double dist_dist_correlation(const arma::mat& X, const arma::mat& Y) {
  const uword n = X.n_rows;
  if (Y.n_rows != n || n < 3) return 0.0;
  // Without coordinates every distance is 0, so the result is 0.0 below too,
  // but only after n^2 / 2 pairs: for an (n, 0) array n costs no memory.
  if (X.n_cols == 0 || Y.n_cols == 0) return 0.0;
  const PackedPoints x = packed_points(X);
  const PackedPoints y = packed_points(Y);
  // One pass over the pairs, strip by strip: the distances are computed once
  // and never stored beyond a chunk, so memory stays linear in n. Each strip's
  // moments are kept apart and combined in strip order: the same bits whatever
  // the number of threads.
  const uword strips = (n - 1 + strip_rows - 1) / strip_rows;  // the last row has no pair
  const double pairs = 0.5 * static_cast<double>(n) * static_cast<double>(n - 1);
  const bool parallel =
      pairs * static_cast<double>(X.n_cols + Y.n_cols) >= parallel_pair_coordinates;
  std::vector<PairMoments> moments(strips);
  run_tasks(strips, parallel, [&](std::size_t strip) {
    std::vector<double> buffer(2 * strip_rows * chunk_points);
    moments[strip] = strip_moments(x, y, n, strip * strip_rows, buffer);
  });
  PairMoments total;
  for (const PairMoments& part : moments) absorb(total, part);
  // Absolute thresholds: (almost) constant distances have no correlation; NaN sums pass.
  if (total.sxx <= 1e-12 || total.syy <= 1e-12) return 0.0;
  return total.sxy / std::sqrt(total.sxx * total.syy);
}

}  // namespace drem
