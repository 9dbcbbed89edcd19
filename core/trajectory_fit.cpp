#include "trajectory_fit.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "counts.h"
#include "parallel.h"

namespace drem {

namespace {

constexpr const char* degree_too_high =
    "orthogonal polynomial degree must be less than number of unique time points.";

arma::uword columns_for_degree(int d) { return static_cast<arma::uword>(d) + 1; }

}  // namespace

// --- Polynomial bases -------------------------------------------------------

arma::mat power_basis_matrix(const arma::vec& t, int d) {
  arma::mat V(t.n_elem, columns_for_degree(d), arma::fill::none);
  for (arma::uword i = 0; i < t.n_elem; ++i) {
    double p = 1.0;
    for (arma::uword j = 0; j < V.n_cols; ++j) {
      V.at(i, j) = p;
      p = p * t[i];
    }
  }
  return V;
}

GramSchmidtQR gram_schmidt_qr(const arma::mat& V) {
  GramSchmidtQR qr{arma::mat(arma::size(V), arma::fill::zeros),
                   arma::mat(V.n_cols, V.n_cols, arma::fill::zeros), false};
  for (arma::uword i = 0; i < V.n_cols; ++i) {
    arma::vec v = V.col(i);
    for (arma::uword j = 0; j < i; ++j) {
      // Projections are taken from the partly reduced v (modified Gram-Schmidt).
      const double r = arma::dot(qr.Q.col(j), v);
      qr.R.at(j, i) = r;
      v -= r * qr.Q.col(j);
    }
    const double s = std::sqrt(arma::dot(v, v));
    // An absolute threshold: collinear columns fail whatever the scale of t.
    if (s <= 1e-12) return qr;
    qr.R.at(i, i) = s;
    qr.Q.col(i) = v / s;
  }
  qr.ok = true;
  return qr;
}

OrthogonalBasis orthogonal_poly_basis(const arma::vec& t, int d) {
  if (d <= 0) return {arma::mat(t.n_elem, 0), arma::vec(), arma::vec()};
  const arma::uword distinct = arma::vec(arma::unique(t)).n_elem;
  if (static_cast<arma::uword>(d) >= distinct) throw std::invalid_argument(degree_too_high);

  const double t_mean = arma::mean(t);
  const arma::vec u = t - t_mean;
  const GramSchmidtQR qr = gram_schmidt_qr(power_basis_matrix(u, d));
  if (!qr.ok) throw std::invalid_argument(degree_too_high);

  // Z: the unnormalised orthogonal polynomials at the centred times.
  const arma::mat Z = qr.Q.each_row() % qr.R.diag().t();
  const arma::mat Z2 = arma::square(Z);
  const arma::rowvec w = arma::sum(Z2, 0);

  arma::vec alpha(d);
  for (int j = 0; j < d; ++j) alpha(j) = arma::accu(u % Z2.col(j)) / w(j) + t_mean;
  const arma::vec norm2 = arma::join_cols(arma::vec{1.0}, w.t());

  // The basis itself comes from the recurrence at the given (uncentred) times.
  return {orthogonal_poly_predict(t, d, alpha, norm2), alpha, norm2};
}

arma::mat orthogonal_poly_predict(const arma::vec& t, int d, const arma::vec& alpha,
                                  const arma::vec& norm2) {
  if (d <= 0) return arma::mat(t.n_elem, 0);
  arma::mat P(t.n_elem, columns_for_degree(d), arma::fill::none);
  P.col(0).ones();
  P.col(1) = t - alpha(0);
  for (int c = 2; c <= d; ++c) {
    P.col(c) = (t - alpha(c - 1)) % P.col(c - 1) - (norm2(c) / norm2(c - 1)) * P.col(c - 2);
  }
  // Normalised only after the recurrence has run on the raw polynomials; P_0 is dropped.
  for (int c = 1; c <= d; ++c) P.col(c) /= std::sqrt(norm2(c + 1));
  return P.tail_cols(d);
}

arma::mat orthogonal_to_power_matrix(int d, const arma::vec& alpha, const arma::vec& norm2) {
  arma::mat C(columns_for_degree(d), columns_for_degree(d), arma::fill::zeros);
  C(0, 0) = 1.0;  // the intercept column of the design, not P_0 = 1/sqrt(n)
  if (d < 1) return C;

  // The recurrence of orthogonal_poly_predict, run on coefficient vectors.
  arma::vec q_older{1.0};
  arma::vec q_old{-alpha(0), 1.0};
  C.col(1).head(2) = q_old / std::sqrt(norm2(2));
  for (int i = 2; i <= d; ++i) {
    // (t - alpha_(i-1)) * q_old, one degree up.
    arma::vec q(columns_for_degree(i), arma::fill::zeros);
    q.head(i) = -alpha(i - 1) * q_old;
    q.tail(i) += q_old;
    q.head(i - 1) -= (norm2(i) / norm2(i - 1)) * q_older;
    C.col(i).head(i + 1) = q / std::sqrt(norm2(i + 1));
    q_older = std::move(q_old);
    q_old = std::move(q);
  }
  return C;
}

PolyDesign poly_design_matrix(const arma::vec& t, int d, const std::string& basis) {
  PolyDesign design;
  if (basis == "orthogonal") {
    OrthogonalBasis orthogonal = orthogonal_poly_basis(t, d);
    design.X.set_size(t.n_elem, columns_for_degree(d));
    design.X.col(0).ones();
    design.X.tail_cols(orthogonal.B.n_cols) = orthogonal.B;
    design.C = orthogonal_to_power_matrix(d, orthogonal.alpha, orthogonal.norm2);
    design.alpha = std::move(orthogonal.alpha);
    design.norm2 = std::move(orthogonal.norm2);
  } else if (basis == "raw") {
    // Plain powers of the given times, uncentred: C is the identity.
    design.X = power_basis_matrix(t, d);
    design.C = arma::eye(columns_for_degree(d), columns_for_degree(d));
  } else {
    throw std::invalid_argument("basis must be 'orthogonal' or 'raw'.");
  }
  return design;
}

// --- Curve fitting ----------------------------------------------------------

namespace {

// n evenly spaced times from 0 to 1, the last exactly 1.
arma::vec unit_grid(int n) {
  arma::vec grid(n);
  const double delta = 1.0 / (n - 1);
  for (int k = 0; k < n - 1; ++k) grid(k) = k * delta;
  grid(n - 1) = 1.0;
  return grid;
}

// The products below are plain loops: for the small designs of a fit they
// cost a fraction of a call into the linear-algebra library.

// X'X, symmetric: each product of two columns summed over the points in order.
arma::mat normal_matrix(const arma::mat& X) {
  const arma::uword k = X.n_cols, n = X.n_rows;
  arma::mat A(k, k, arma::fill::none);
  for (arma::uword a = 0; a < k; ++a) {
    for (arma::uword b = 0; b <= a; ++b) {
      const double* xa = X.colptr(a);
      const double* xb = X.colptr(b);
      double sum = 0.0;
      for (arma::uword i = 0; i < n; ++i) sum += xa[i] * xb[i];
      A.at(a, b) = sum;
      A.at(b, a) = sum;
    }
  }
  return A;
}

// (X'X)^-1, or its pseudo-inverse when inv() finds X'X singular (e.g. raw
// powers of fewer distinct times than coefficients).
arma::mat normal_matrix_inverse(const arma::mat& X) {
  const arma::mat A = normal_matrix(X);
  arma::mat A_inv;
  if (!arma::inv(A_inv, A)) A_inv = arma::pinv(A);
  return A_inv;
}

// A_inv (X'v): the least-squares coefficients of v.
arma::vec least_squares(const arma::mat& X, const arma::mat& A_inv, const arma::vec& v) {
  const arma::uword k = X.n_cols, n = X.n_rows;
  arma::vec xv(k);
  for (arma::uword a = 0; a < k; ++a) {
    const double* xa = X.colptr(a);
    double sum = 0.0;
    for (arma::uword i = 0; i < n; ++i) sum += xa[i] * v[i];
    xv[a] = sum;
  }
  arma::vec beta(k, arma::fill::zeros);
  for (arma::uword b = 0; b < k; ++b) {
    const double* column = A_inv.colptr(b);
    for (arma::uword a = 0; a < k; ++a) beta[a] += column[a] * xv[b];
  }
  return beta;
}

// X beta, the fitted values.
arma::vec fitted_values(const arma::mat& X, const arma::vec& beta) {
  arma::vec fitted(X.n_rows, arma::fill::zeros);
  for (arma::uword a = 0; a < X.n_cols; ++a) {
    const double* xa = X.colptr(a);
    for (arma::uword i = 0; i < X.n_rows; ++i) fitted[i] += xa[i] * beta[a];
  }
  return fitted;
}

// Leverages h_i = X_i A^-1 X_i', capped at 0.9999 so that 1 - h stays
// positive; zero, negative and NaN leverages count as 0.
arma::vec capped_leverages(const arma::mat& X, const arma::mat& A_inv) {
  const arma::uword k = X.n_cols, n = X.n_rows;
  arma::vec h(n, arma::fill::zeros);
  arma::vec row_times_inverse(n);
  for (arma::uword b = 0; b < k; ++b) {
    // Column b of X A^-1, then its products with column b of X.
    row_times_inverse.zeros();
    for (arma::uword a = 0; a < k; ++a) {
      const double* xa = X.colptr(a);
      const double weight = A_inv.at(a, b);
      for (arma::uword i = 0; i < n; ++i) row_times_inverse[i] += xa[i] * weight;
    }
    const double* xb = X.colptr(b);
    for (arma::uword i = 0; i < n; ++i) h[i] += row_times_inverse[i] * xb[i];
  }
  for (double& h_i : h) h_i = h_i > 0.0 ? std::min(h_i, 0.9999) : 0.0;
  return h;
}

// Sum over points and both coordinates of the squared leave-one-out residuals.
double loocv_score(const arma::vec& ex, const arma::vec& ey, const arma::vec& h) {
  double cv = 0.0;
  for (arma::uword i = 0; i < h.n_elem; ++i) {
    const double rx = ex[i] / (1.0 - h[i]);
    const double ry = ey[i] / (1.0 - h[i]);
    cv += rx * rx + ry * ry;
  }
  return cv;
}

// 2 * (coefficients of both coordinates) + n ln(sigma^2), sigma^2 floored at
// 1e-12 (also for NaN) so that exact and degenerate fits still rank by size.
double aic_score(const arma::vec& ex, const arma::vec& ey, int n, int d) {
  double sigma2 = (arma::dot(ex, ex) + arma::dot(ey, ey)) / (2.0 * n);
  if (!(sigma2 >= 1e-12)) sigma2 = 1e-12;
  return 4.0 * (d + 1) + n * std::log(sigma2);
}

}  // namespace

PolyFit2D fit_poly_loocv2d(const arma::mat& points, const arma::vec& t, int max_degree,
                           int fixed_degree, const std::string& criterion,
                           const std::string& basis) {
  if (points.n_rows < 2 || points.n_cols < 2) {
    throw std::invalid_argument("fit_poly_loocv2d requires at least 2 points and 2 columns.");
  }
  const int n = checked_count("fit_poly_loocv2d", "row count of points", points.n_rows);
  const arma::vec times = t.n_elem == points.n_rows ? t : unit_grid(n);
  const arma::vec x = points.col(0);
  const arma::vec y = points.col(1);

  const int start = fixed_degree > 0 ? fixed_degree : 1;
  const int stop = fixed_degree > 0 ? std::min(fixed_degree, n - 1)
                                    : std::min(max_degree, std::max(n - 2, 1));
  const bool select_by_aic = criterion == "aic";

  // Each candidate's design, basis parameters and conversion are the leading
  // columns and entries of the largest candidate's: a basis is built column by
  // column, each column from those before it. So the basis is built once, the
  // same numbers bit for bit; where the largest degree fails, the call would
  // fail at that candidate anyway.
  const int largest = std::min(stop, n - 1);
  const PolyDesign design =
      start <= largest ? poly_design_matrix(times, largest, basis) : PolyDesign{};
  const bool orthogonal = !design.alpha.is_empty();

  PolyFit2D fit;
  double best = std::numeric_limits<double>::infinity();
  for (int d = start; d <= stop && n >= d + 1; ++d) {
    const arma::mat X = design.X.head_cols(d + 1);
    const arma::mat A_inv = normal_matrix_inverse(X);
    const arma::vec beta_x = least_squares(X, A_inv, x);
    const arma::vec beta_y = least_squares(X, A_inv, y);
    const arma::vec fx = fitted_values(X, beta_x);
    const arma::vec fy = fitted_values(X, beta_y);
    const arma::vec ex = x - fx;
    const arma::vec ey = y - fy;

    const double cv = loocv_score(ex, ey, capped_leverages(X, A_inv));
    const double aic = aic_score(ex, ey, n, d);
    const double score = select_by_aic ? aic : cv;
    // Strict: ties keep the lower degree, and a NaN score never displaces a fit.
    if (d != start && !(best > score)) continue;

    fit.degree = d;
    const arma::mat C = design.C.submat(0, 0, d, d);
    fit.coeffs_x = C * beta_x;
    fit.coeffs_y = C * beta_y;
    fit.basis = basis;
    fit.basis_alpha = orthogonal ? arma::vec(design.alpha.head(d)) : arma::vec();
    fit.basis_norm2 = orthogonal ? arma::vec(design.norm2.head(d + 2)) : arma::vec();
    fit.cv_error = cv;
    fit.aic = aic;
    fit.t = times;
    fit.fitted_points = arma::join_rows(fx, fy);
    best = score;
  }
  return fit;
}

// --- Evaluation -------------------------------------------------------------

// The three evaluations carry a running power p = t^k forward by
// multiplication and sum from the constant term upwards (not Horner): the
// order fixes the rounding, and a power that overflows makes the value NaN
// even under a zero coefficient.

double poly_eval(const arma::vec& c, double t) {
  double s = 0.0, p = 1.0;
  for (arma::uword i = 0; i < c.n_elem; ++i) {
    s = s + c[i] * p;
    p = p * t;
  }
  return s;
}

double poly_eval_d1(const arma::vec& c, double t) {
  double s = 0.0, p = 1.0;
  for (arma::uword i = 1; i < c.n_elem; ++i) {
    s = s + (static_cast<double>(i) * c[i]) * p;
    p = p * t;
  }
  return s;
}

double poly_eval_d2(const arma::vec& c, double t) {
  double s = 0.0, p = 1.0;
  for (arma::uword i = 2; i < c.n_elem; ++i) {
    s = s + (static_cast<double>(i * (i - 1)) * c[i]) * p;
    p = p * t;
  }
  return s;
}

namespace {

// Times evaluated side by side: their running powers and sums sit in arrays
// that the loops below walk with vector instructions.
constexpr arma::uword times_per_block = 256;
// Below this many times (about 0.3 ms alone) an evaluation stays on the
// calling thread; from here two threads take 0.7 of the time on an idle
// machine, and no more than one when the other core is busy.
constexpr arma::uword parallel_times = arma::uword{1} << 17;

// sums[k] = poly_eval(c, t[k]) for k < count, the same operations per time.
inline void poly_eval_block(const double* c, arma::uword length, const double* t,
                            arma::uword count, double* sums, double* powers) {
  std::fill_n(sums, count, 0.0);
  std::fill_n(powers, count, 1.0);
  for (arma::uword i = 0; i < length; ++i) {
    const double ci = c[i];
    for (arma::uword k = 0; k < count; ++k) {
      sums[k] = sums[k] + ci * powers[k];
      powers[k] = powers[k] * t[k];
    }
  }
}

// Points of the times t[0 .. count - 1], x and y of each point side by side.
DREM_VECTOR_CLONES
void eval_points_range(const double* cx, arma::uword lx, const double* cy, arma::uword ly,
                       const double* t, arma::uword count, double* points) {
  alignas(32) double x[times_per_block], y[times_per_block], powers[times_per_block];
  for (arma::uword first = 0; first < count; first += times_per_block) {
    const arma::uword block = std::min(times_per_block, count - first);
    poly_eval_block(cx, lx, t + first, block, x, powers);
    poly_eval_block(cy, ly, t + first, block, y, powers);
    double* out = points + 2 * first;
    for (arma::uword k = 0; k < block; ++k) {
      out[2 * k] = x[k];
      out[2 * k + 1] = y[k];
    }
  }
}

}  // namespace

void eval_curve_points(const arma::vec& coeffs_x, const arma::vec& coeffs_y,
                       const arma::vec& t_eval, arma::mat& points) {
  points.set_size(2, t_eval.n_elem);
  const arma::uword m = t_eval.n_elem;
  // Each time is evaluated on its own: the split over threads changes nothing.
  const arma::uword per_task = 16 * times_per_block;
  const arma::uword tasks = (m + per_task - 1) / per_task;
  run_tasks(tasks, m >= parallel_times, [&](std::size_t task) {
    const arma::uword first = task * per_task;
    eval_points_range(coeffs_x.memptr(), coeffs_x.n_elem, coeffs_y.memptr(), coeffs_y.n_elem,
                      t_eval.memptr() + first, std::min(per_task, m - first),
                      points.memptr() + 2 * first);
  });
}

arma::mat eval_curve(const arma::vec& coeffs_x, const arma::vec& coeffs_y,
                     const arma::vec& t_eval) {
  arma::mat points;
  eval_curve_points(coeffs_x, coeffs_y, t_eval, points);
  // Armadillo transposes a 2 x 0 matrix by forming references into its (null)
  // memory, which is undefined behaviour: no times, no transpose.
  if (points.n_elem == 0) return arma::mat(points.n_cols, points.n_rows);
  return points.t();
}

CurveDerivatives curve_derivatives(const arma::vec& coeffs_x, const arma::vec& coeffs_y,
                                   const arma::vec& t_eval) {
  const arma::uword m = t_eval.n_elem;
  CurveDerivatives out{t_eval,         arma::vec(m), arma::vec(m), arma::vec(m),
                       arma::vec(m),   arma::vec(m), arma::vec(m), arma::vec(m)};
  for (arma::uword k = 0; k < m; ++k) {
    const double t = t_eval[k];
    const double vx = poly_eval_d1(coeffs_x, t), vy = poly_eval_d1(coeffs_y, t);
    const double ax = poly_eval_d2(coeffs_x, t), ay = poly_eval_d2(coeffs_y, t);
    const double speed = std::sqrt(vx * vx + vy * vy);
    const double heading_rate = vx * ay - vy * ax;
    const double s3 = speed * speed * speed;
    out.vx[k] = vx;
    out.vy[k] = vy;
    out.speed[k] = speed;
    out.ax[k] = ax;
    out.ay[k] = ay;
    out.heading_rate[k] = heading_rate;
    // Below 1e-12 the curve is (nearly) at rest and has no defined turning.
    out.curvature[k] = s3 > 1e-12 ? heading_rate / s3 : 0.0;
  }
  return out;
}

}  // namespace drem
