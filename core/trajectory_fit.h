// Polynomial bases, curve fitting and evaluation of coefficient vectors.
//
// A coefficient vector c holds ascending power-series coefficients: the curve
// coordinate is c[0] + c[1]*t + ... + c[L-1]*t^(L-1), in the fit's own time scale.
#pragma once

#include <string>

#include <armadillo>

namespace drem {

// --- Polynomial bases -------------------------------------------------------

// n x (d + 1) matrix with entry (i, j) = t_i^j, powers by repeated multiplication.
arma::mat power_basis_matrix(const arma::vec& t, int d);

// Modified Gram-Schmidt factorisation V = Q * R. `ok` is false when a column
// norm is at most 1e-12; Q and R then hold the columns done before it.
struct GramSchmidtQR {
  arma::mat Q;
  arma::mat R;
  bool ok = false;
};
GramSchmidtQR gram_schmidt_qr(const arma::mat& V);

// Normalised orthogonal polynomials P_1 ... P_d at t (n x d) with their
// recurrence centres alpha (d) and squared norms norm2 (d + 2, starting 1, n).
struct OrthogonalBasis {
  arma::mat B;
  arma::vec alpha;
  arma::vec norm2;
};
// Throws std::invalid_argument when d is not below the number of distinct
// times or the centred powers are numerically collinear; Armadillo's
// "unique(): detected NaN" for a NaN time. d <= 0 gives an n x 0 basis.
OrthogonalBasis orthogonal_poly_basis(const arma::vec& t, int d);

// P_1 ... P_d of a basis with parameters alpha and norm2, at new times t (n x d).
arma::mat orthogonal_poly_predict(const arma::vec& t, int d, const arma::vec& alpha,
                                  const arma::vec& norm2);

// Upper-triangular (d + 1) x (d + 1) matrix whose column j holds the power
// coefficients of design column j (column 0: the constant 1).
arma::mat orthogonal_to_power_matrix(int d, const arma::vec& alpha, const arma::vec& norm2);

// Design matrix X (n x (d + 1)) of basis "orthogonal" or "raw", its basis
// parameters (empty for "raw") and the conversion C: C * beta is the
// coefficient vector of X * beta.
struct PolyDesign {
  arma::mat X;
  arma::vec alpha;
  arma::vec norm2;
  arma::mat C;
};
PolyDesign poly_design_matrix(const arma::vec& t, int d, const std::string& basis);

// --- Curve fitting ----------------------------------------------------------

// A fitted 2-D curve; the defaults are the record returned when no degree is fitted.
struct PolyFit2D {
  int degree = 1;
  arma::vec coeffs_x;
  arma::vec coeffs_y;
  std::string basis = "orthogonal";
  arma::vec basis_alpha;
  arma::vec basis_norm2;
  double cv_error = 0.0;
  double aic = 0.0;
  arma::vec t;
  arma::mat fitted_points;  // n x 2: fitted x, fitted y
};

// Least-squares fit of x(t) (column 0 of points) and y(t) (column 1) with one
// common degree, chosen by LOOCV or, for criterion "aic", by AIC. t of another
// length than the points (empty: absent) means the grid 0 ... 1.
PolyFit2D fit_poly_loocv2d(const arma::mat& points, const arma::vec& t, int max_degree,
                           int fixed_degree, const std::string& criterion,
                           const std::string& basis);

// --- Evaluation -------------------------------------------------------------

// Value of the polynomial c at t (running power from the constant term up).
double poly_eval(const arma::vec& c, double t);

// First derivative of the polynomial c at t.
double poly_eval_d1(const arma::vec& c, double t);

// Second derivative of the polynomial c at t.
double poly_eval_d2(const arma::vec& c, double t);

// m x 2 matrix of the curve's points (x, y) at the m times t_eval.
arma::mat eval_curve(const arma::vec& coeffs_x, const arma::vec& coeffs_y,
                     const arma::vec& t_eval);

// eval_curve with one point per column: `points` (resized to 2 x m) holds x(t_k)
// and y(t_k) in column k, the same values bit for bit. Large calls run on
// several threads.
void eval_curve_points(const arma::vec& coeffs_x, const arma::vec& coeffs_y,
                       const arma::vec& t_eval, arma::mat& points);

// Velocity, speed, acceleration, heading rate (vx*ay - vy*ax) and signed
// curvature of a curve, one entry per evaluation time.
struct CurveDerivatives {
  arma::vec t;
  arma::vec vx;
  arma::vec vy;
  arma::vec speed;
  arma::vec ax;
  arma::vec ay;
  arma::vec heading_rate;
  arma::vec curvature;
};
CurveDerivatives curve_derivatives(const arma::vec& coeffs_x, const arma::vec& coeffs_y,
                                   const arma::vec& t_eval);

}  // namespace drem
