// Scalar special functions of the normal, Student t, chi-square and F
// distributions.
//
// Plain functions of doubles: no state, no allocation, no exceptions. Special
// inputs map to special values (0, 1, +-inf, NaN); an iteration that reaches
// its limit returns its current estimate.
#pragma once

namespace drem {

// z with Phi(z) ~ p (rational approximation, no refinement step); NaN for a
// NaN p.
double inverse_normal_cdf(double p);

// The continued-fraction factor of the incomplete beta I_x(a, b), by the
// modified Lentz method (at most 200 iterations).
double beta_continued_fraction(double a, double b, double x);

// I_x(a, b) for a, b > 0: exactly 0 for x <= 0, exactly 1 for x >= 1.
double regularized_incomplete_beta(double a, double b, double x);

// P(|T| >= |t|) for T with df degrees of freedom; NaN when t is not finite or
// df <= 0, exactly 1 for t == 0.
double student_t_two_sided_p(double t, double df);

// t with P(T <= t) = p for T with df degrees of freedom: -inf for p <= 0, +inf
// for p >= 1, 0 for p == 0.5, +inf for df <= 0, NaN for a NaN p or df.
double student_t_quantile(double p, double df);

// Q(a, x) = Gamma(a, x) / Gamma(a), the regularized upper incomplete gamma
// function, for a > 0: exactly 1 for x <= 0, 0 for x = +inf; NaN for a NaN
// argument or a <= 0. Series below x = a + 1, continued fraction above.
double regularized_upper_gamma(double a, double x);

// P(X >= x) for X chi-square with df degrees of freedom; NaN for a NaN
// argument or df <= 0.
double chi_square_sf(double x, double df);

// P(F >= f) for F with (df1, df2) degrees of freedom (df2 may be +inf: then
// df1 * F is chi-square); exactly 1 for f <= 0, NaN for a NaN argument or a
// degree of freedom <= 0.
double f_sf(double f, double df1, double df2);

}  // namespace drem
