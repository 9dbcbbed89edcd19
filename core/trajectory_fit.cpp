#include "trajectory_fit.h"

namespace drem {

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

}  // namespace drem
