#include "distributions.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace drem {

namespace {

// Floor for vanishing quantities in the continued fraction: the smallest
// normal double divided by the double epsilon (2^-970).
constexpr double fpmin =
    std::numeric_limits<double>::min() / std::numeric_limits<double>::epsilon();
constexpr double continued_fraction_tolerance = std::numeric_limits<double>::epsilon();
constexpr int continued_fraction_iterations = 200;

// Probabilities outside [0.02425, 0.97575] use the tail formula.
constexpr double normal_lower_region = 0.02425;
constexpr double normal_upper_region = 0.97575;

// The quantile iteration starts inside [1e-12, 1 - 1e-12], skips the Newton
// step where the log-density is at or below -700 (its exponential would
// underflow) and stops at a relative step below 1e-13.
constexpr double quantile_start_lowest = 1e-12;
constexpr double quantile_start_highest = 0.999999999999;
constexpr double log_density_floor = -700.0;
constexpr double quantile_tolerance = 1e-13;
constexpr int quantile_iterations = 100;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Tail formula of the normal quantile at q = sqrt(-2 ln(tail probability)),
// the lower-tail value; Horner order as written.
double normal_tail_quantile(double q) {
  constexpr double c1 = -0.007784894002430293, c2 = -0.3223964580411365,
                   c3 = -2.400758277161838, c4 = -2.549732539343734, c5 = 4.374664141464968,
                   c6 = 2.938163982698783;
  constexpr double d1 = 0.007784695709041462, d2 = 0.3224671290700398, d3 = 2.445134137142996,
                   d4 = 3.754408661907416;
  return (((((c1 * q + c2) * q + c3) * q + c4) * q + c5) * q + c6) /
         ((((d1 * q + d2) * q + d3) * q + d4) * q + 1);
}

double normal_central_quantile(double p) {
  constexpr double a1 = -39.69683028665376, a2 = 220.9460984245205, a3 = -275.9285104469687,
                   a4 = 138.357751867269, a5 = -30.66479806614716, a6 = 2.506628277459239;
  constexpr double b1 = -54.47609879822406, b2 = 161.5858368580409, b3 = -155.6989798598866,
                   b4 = 66.80131188771972, b5 = -13.28068155288572;
  const double q = p - 0.5;
  const double r = q * q;
  return (((((a1 * r + a2) * r + a3) * r + a4) * r + a5) * r + a6) * q /
         (((((b1 * r + b2) * r + b3) * r + b4) * r + b5) * r + 1);
}

// Lentz's ratios are kept away from zero by the floor, whatever their sign.
double floored(double value) { return std::fabs(value) < fpmin ? fpmin : value; }

}  // namespace

double inverse_normal_cdf(double p) {
  if (p < normal_lower_region) return normal_tail_quantile(std::sqrt(-2 * std::log(p)));
  if (p <= normal_upper_region) return normal_central_quantile(p);
  // Upper tail; a NaN p lands here and gives NaN.
  return -normal_tail_quantile(std::sqrt(-2 * std::log(1 - p)));
}

double beta_continued_fraction(double a, double b, double x) {
  const double qab = a + b, qap = a + 1, qam = a - 1;
  double lc = 1;
  double ld = 1 / floored(1 - qab * x / qap);
  double h = ld;
  for (int step = 1; step <= continued_fraction_iterations; ++step) {
    const double m = step, m2 = 2 * m;
    const double even = m * (b - m) * x / ((qam + m2) * (a + m2));
    ld = 1 / floored(1 + even * ld);
    lc = floored(1 + even / lc);
    h = h * (ld * lc);
    const double odd = -(a + m) * (qab + m) * x / ((a + m2) * (qap + m2));
    ld = 1 / floored(1 + odd * ld);
    lc = floored(1 + odd / lc);
    const double del = ld * lc;
    h = h * del;
    if (std::fabs(del - 1) <= continued_fraction_tolerance) break;
  }
  return h;
}

double regularized_incomplete_beta(double a, double b, double x) {
  if (x <= 0) return 0;
  if (x >= 1) return 1;
  // A NaN x passes both tests and yields NaN below.
  const double bt = std::exp(std::lgamma(a + b) - std::lgamma(a) - std::lgamma(b) +
                             a * std::log(x) + b * std::log(1 - x));
  // The continued fraction converges fast below the mean of the distribution;
  // above it, use the symmetry I_x(a, b) = 1 - I_(1-x)(b, a).
  if (x < (a + 1) / (a + b + 2)) return beta_continued_fraction(a, b, x) * bt / a;
  return 1 - beta_continued_fraction(b, a, 1 - x) * bt / b;
}

double student_t_two_sided_p(double t, double df) {
  if (!std::isfinite(t) || !(df > 0)) return nan;
  return regularized_incomplete_beta(df / 2, 0.5, df / (t * t + df));
}

namespace {

// The incomplete gamma's series and continued fraction stop at a relative
// term below the double epsilon, or after this many steps (enough for
// a up to about 10^5; past that the estimate so far is returned).
constexpr int gamma_iterations = 1000;

// x^a e^-x / Gamma(a), in logarithms so that it neither overflows nor
// underflows before the end.
double gamma_prefactor(double a, double x) {
  return std::exp(a * std::log(x) - x - std::lgamma(a));
}

// P(a, x) by its series: x^a e^-x / Gamma(a + 1) * sum x^n / ((a+1)...(a+n)).
double lower_gamma_series(double a, double x) {
  double term = 1 / a, sum = term;
  for (int n = 1; n <= gamma_iterations; ++n) {
    term *= x / (a + n);
    sum += term;
    if (std::fabs(term) < std::fabs(sum) * continued_fraction_tolerance) break;
  }
  return sum * gamma_prefactor(a, x);
}

// Q(a, x) by its continued fraction (modified Lentz), for x > a + 1.
double upper_gamma_fraction(double a, double x) {
  double b = x + 1 - a;
  double c = 1 / fpmin, d = 1 / b, h = d;
  for (int i = 1; i <= gamma_iterations; ++i) {
    const double an = -i * (i - a);
    b += 2;
    d = 1 / floored(an * d + b);
    c = floored(b + an / c);
    const double del = d * c;
    h *= del;
    if (std::fabs(del - 1) <= continued_fraction_tolerance) break;
  }
  return h * gamma_prefactor(a, x);
}

}  // namespace

double regularized_upper_gamma(double a, double x) {
  if (std::isnan(a) || std::isnan(x) || !(a > 0)) return nan;
  if (x <= 0) return 1;
  if (x == inf) return 0;
  if (x < a + 1) return 1 - lower_gamma_series(a, x);
  return upper_gamma_fraction(a, x);
}

double chi_square_sf(double x, double df) { return regularized_upper_gamma(df / 2, x / 2); }

double f_sf(double f, double df1, double df2) {
  if (std::isnan(f) || std::isnan(df1) || std::isnan(df2) || !(df1 > 0) || !(df2 > 0)) return nan;
  if (f <= 0) return 1;
  if (f == inf) return 0;
  if (df2 == inf) return chi_square_sf(df1 * f, df1);
  // P(F >= f) = I_x(df2/2, df1/2) at x = df2 / (df2 + df1 f); written so that
  // a large df1 f does not round x to 0 before the function sees it.
  return regularized_incomplete_beta(df2 / 2, df1 / 2, df2 / (df2 + df1 * f));
}

double student_t_quantile(double p, double df) {
  // Without this, a NaN p would bisect towards x = 0 and end on a huge finite t.
  if (std::isnan(p)) return nan;
  if (p <= 0) return -inf;
  if (p >= 1) return inf;
  if (p == 0.5) return 0;
  if (df <= 0) return inf;

  const double u = p >= 0.5 ? p : 1 - p;  // upper-half probability
  const double target = 2 * (1 - u);      // I_x(df/2, 1/2) at the wanted x

  // Start from the normal quantile with a first-order correction in 1/df.
  const double z = inverse_normal_cdf(u);
  const double t0 = z + (z * z * z + z) / (4 * df);
  double x = df / (t0 * t0 + df);
  x = std::isnan(x) ? quantile_start_highest
                    : std::clamp(x, quantile_start_lowest, quantile_start_highest);

  // log(1 / B(df/2, 1/2)), the constant of the Beta(df/2, 1/2) log-density.
  const double log_norm = std::lgamma(df / 2 + 0.5) - std::lgamma(df / 2) - std::lgamma(0.5);
  double lo = 0, hi = 1;
  for (int iteration = 0; iteration < quantile_iterations; ++iteration) {
    const double f = regularized_incomplete_beta(df / 2, 0.5, x) - target;
    if (f < 0) {
      lo = x;
    } else {
      hi = x;  // also for a NaN f
    }
    const double log_density = log_norm + (df / 2 - 1) * std::log(x) - 0.5 * std::log(1 - x);
    const double density = std::exp(log_density);
    double next = (lo + hi) / 2;
    if (log_density > log_density_floor && density > 0) {
      const double newton = x - f / density;
      if (newton > lo && newton < hi) next = newton;
    }
    if (std::fabs(next - x) < quantile_tolerance * x) break;
    x = next;
  }

  const double t = std::sqrt((1 - x) * df / x);
  return p < 0.5 ? -t : t;
}

}  // namespace drem
