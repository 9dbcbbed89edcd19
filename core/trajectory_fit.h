// Polynomial bases, curve fitting and evaluation of coefficient vectors.
//
// A coefficient vector c holds ascending power-series coefficients: the curve
// coordinate is c[0] + c[1]*t + ... + c[L-1]*t^(L-1), in the fit's own time scale.
#pragma once

#include <armadillo>

namespace drem {

// Value of the polynomial c at t (running power from the constant term up).
double poly_eval(const arma::vec& c, double t);

// First derivative of the polynomial c at t.
double poly_eval_d1(const arma::vec& c, double t);

// Second derivative of the polynomial c at t.
double poly_eval_d2(const arma::vec& c, double t);

}  // namespace drem
