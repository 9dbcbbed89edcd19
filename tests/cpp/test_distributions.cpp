// Core internals of distributions that Python cannot reach.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <tuple>

#include "distributions.h"

namespace {

using drem::inverse_normal_cdf;
using drem::regularized_incomplete_beta;
using drem::student_t_quantile;
using drem::student_t_two_sided_p;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
const double pi = std::acos(-1.0);

// Reference normal quantiles to 16 digits.
TEST(InverseNormalCdf, MatchesReferenceQuantilesWithinTheApproximationError) {
  const std::tuple<double, double> cases[] = {
      {1e-10, -6.361340902404056}, {0.001, -3.090232306167813}, {0.02425, -1.972961051311885},
      {0.2, -0.8416212335729142},  {0.975, 1.959963984540054},  {0.999, 3.090232306167813},
      {1 - 1e-10, 6.361340889697422},
  };
  for (const auto& [p, z] : cases) {
    EXPECT_NEAR(inverse_normal_cdf(p), z, 1.2e-9 * std::fabs(z)) << "p = " << p;
  }
  EXPECT_EQ(inverse_normal_cdf(0.5), 0.0);
  EXPECT_TRUE(std::isnan(inverse_normal_cdf(nan)));
}

// Closed forms: I_x(a, 1) = x^a, I_x(1, b) = 1 - (1-x)^b and
// I_x(1/2, 1/2) = (2/pi) asin(sqrt(x)), on both sides of the branch point.
TEST(RegularizedIncompleteBeta, MatchesClosedForms) {
  for (double x : {1e-8, 0.01, 0.2, 0.5, 0.7, 0.95, 1 - 1e-9}) {
    for (double a : {0.5, 2.0, 7.5, 40.0}) {
      EXPECT_NEAR(regularized_incomplete_beta(a, 1, x), std::pow(x, a), 2e-14) << a << ' ' << x;
      EXPECT_NEAR(regularized_incomplete_beta(1, a, x), 1 - std::pow(1 - x, a), 2e-14)
          << a << ' ' << x;
    }
    // The arcsine is ill-conditioned near 1; there use the exact complement 1 - x.
    const double arcsine = x < 0.5 ? 2 / pi * std::asin(std::sqrt(x))
                                   : 1 - 2 / pi * std::asin(std::sqrt(1 - x));
    EXPECT_NEAR(regularized_incomplete_beta(0.5, 0.5, x), arcsine, 2e-14)
        << x;
  }
}

TEST(RegularizedIncompleteBeta, IsExactOutsideTheOpenUnitInterval) {
  for (double x : {-inf, -1.0, -0.0, 0.0}) EXPECT_EQ(regularized_incomplete_beta(2, 3, x), 0.0);
  for (double x : {1.0, 1.5, inf}) EXPECT_EQ(regularized_incomplete_beta(2, 3, x), 1.0);
  EXPECT_TRUE(std::isnan(regularized_incomplete_beta(2, 3, nan)));
}

// One degree of freedom: p = (2/pi) atan(1/|t|); two: p = 1 - |t|/sqrt(2 + t^2),
// written without cancellation as 2/(s (s + |t|)) with s = sqrt(2 + t^2).
// (Below |t| ~ 1e-3 the argument df/(t^2 + df) rounds too close to 1 for this
// accuracy.)
TEST(StudentTTwoSidedP, MatchesClosedFormsAtOneAndTwoDegreesOfFreedom) {
  for (double t : {0.01, 0.3, -1.0, 2.5, 12.7, -300.0, 1e5}) {
    const double at = std::fabs(t);
    const double p1 = 2 / pi * std::atan(1 / at);
    const double s = std::sqrt(2 + t * t);
    const double p2 = 2 / (s * (s + at));
    EXPECT_NEAR(student_t_two_sided_p(t, 1), p1, 1e-12 * p1) << t;
    EXPECT_NEAR(student_t_two_sided_p(t, 2), p2, 1e-12 * p2) << t;
  }
}

TEST(StudentTTwoSidedP, SpecialValues) {
  EXPECT_EQ(student_t_two_sided_p(0, 1), 1.0);
  EXPECT_EQ(student_t_two_sided_p(0, 1e6), 1.0);
  for (double t : {inf, -inf, nan}) EXPECT_TRUE(std::isnan(student_t_two_sided_p(t, 5)));
  for (double df : {0.0, -3.0, nan}) EXPECT_TRUE(std::isnan(student_t_two_sided_p(1, df)));
}

// The quantile iteration stops once a step in x = df/(df + t^2) is below
// 1e-13 x, which leaves a relative error in t of about 0.5e-13 x/(1 - x) =
// 0.5e-13 df/t^2: large near p = 0.5 and at large df.
double quantile_tolerance(double t, double df) { return (1e-12 + 1e-13 * df / (t * t)) * t; }

// df = 1: t = cot(pi (1 - p)); df = 2: t = (2p - 1)/sqrt(2 p (1 - p)); 1 - p is
// exact for p >= 0.5, so the references carry only rounding error.
TEST(StudentTQuantile, MatchesClosedFormsAtOneAndTwoDegreesOfFreedom) {
  for (double p : {0.5001, 0.51, 0.6, 0.9, 0.975, 0.999, 0.9999999}) {
    const double df1 = 1 / std::tan(pi * (1 - p));
    const double df2 = (2 * p - 1) / std::sqrt(2 * p * (1 - p));
    EXPECT_NEAR(student_t_quantile(p, 1), df1, quantile_tolerance(df1, 1)) << p;
    EXPECT_NEAR(student_t_quantile(p, 2), df2, quantile_tolerance(df2, 2)) << p;
  }
}

TEST(StudentTQuantile, LowerHalfIsTheExactNegativeOfTheUpperHalf) {
  for (double df : {1.0, 3.5, 40.0, 1e5}) {
    for (double p : {0.975, 0.7, 0.999999}) {
      EXPECT_EQ(student_t_quantile(1 - p, df), -student_t_quantile(p, df)) << p << ' ' << df;
    }
  }
}

TEST(StudentTQuantile, InvertsTheTwoSidedTailProbability) {
  for (double df : {1.0, 4.0, 10.0, 57.3}) {
    for (double alpha : {0.5, 0.05, 1e-4}) {
      const double t = student_t_quantile(1 - alpha / 2, df);
      EXPECT_NEAR(student_t_two_sided_p(t, df), alpha, 1e-11 * alpha) << df << ' ' << alpha;
    }
  }
}

TEST(StudentTQuantile, ApproachesTheNormalQuantileForLargeDf) {
  // The t quantile exceeds z by about (z^3 + z)/(4 df).
  const double z = 1.959963984540054;
  EXPECT_NEAR(student_t_quantile(0.975, 1e8), z, 1e-7);
}

TEST(StudentTQuantile, SpecialValues) {
  const std::tuple<double, double, double> cases[] = {
      {0.0, 5, -inf}, {-0.5, 5, -inf}, {1.0, 5, inf},   {3.0, 5, inf},   {0.0, nan, -inf},
      {1.0, -2, inf}, {0.5, 5, 0.0},   {0.5, 0, 0.0},   {0.5, -1, 0.0},  {0.5, nan, 0.0},
      {0.7, 0, inf},  {0.2, 0, inf},   {0.7, -4, inf},
  };
  for (const auto& [p, df, expected] : cases) {
    EXPECT_EQ(student_t_quantile(p, df), expected) << "p = " << p << ", df = " << df;
  }
}

TEST(StudentTQuantile, NanArgumentsGiveNan) {
  for (double df : {5.0, 1e6, 0.0}) EXPECT_TRUE(std::isnan(student_t_quantile(nan, df))) << df;
  for (double p : {0.2, 0.975}) EXPECT_TRUE(std::isnan(student_t_quantile(p, nan))) << p;
}

// Chi-square with 2 degrees of freedom is exponential: P(X >= x) = exp(-x/2);
// with 1, P(X >= x) = erfc(sqrt(x/2)).
TEST(ChiSquareSf, MatchesClosedFormsAtOneAndTwoDegreesOfFreedom) {
  for (double x : {1e-6, 0.3, 1.0, 2.5, 7.0, 40.0, 600.0}) {
    const double two = std::exp(-x / 2), one = std::erfc(std::sqrt(x / 2));
    EXPECT_NEAR(drem::chi_square_sf(x, 2), two, 1e-13 * two) << x;
    EXPECT_NEAR(drem::chi_square_sf(x, 1), one, 1e-12 * one) << x;
  }
}

TEST(ChiSquareSf, SpecialValues) {
  EXPECT_EQ(drem::chi_square_sf(0, 3), 1.0);
  EXPECT_EQ(drem::chi_square_sf(-2, 3), 1.0);
  EXPECT_EQ(drem::chi_square_sf(inf, 3), 0.0);
  for (double df : {0.0, -1.0, nan}) EXPECT_TRUE(std::isnan(drem::chi_square_sf(1, df)));
  EXPECT_TRUE(std::isnan(drem::chi_square_sf(nan, 3)));
}

// F(1, df) is t(df) squared; F(2, 2) has P(F >= f) = 1 / (1 + f).
TEST(FSf, MatchesTheTDistributionAndAClosedForm) {
  for (double f : {0.01, 0.5, 3.0, 25.0, 1e4}) {
    const double t = student_t_two_sided_p(std::sqrt(f), 7.5);
    EXPECT_NEAR(drem::f_sf(f, 1, 7.5), t, 1e-12 * t) << f;
    EXPECT_NEAR(drem::f_sf(f, 2, 2), 1 / (1 + f), 1e-13 / (1 + f)) << f;
  }
  // Without a second degree of freedom's limit, df1 * F is chi-square.
  EXPECT_NEAR(drem::f_sf(1.5, 3, inf), drem::chi_square_sf(4.5, 3), 1e-15);
}

TEST(FSf, SpecialValues) {
  EXPECT_EQ(drem::f_sf(0, 2, 3), 1.0);
  EXPECT_EQ(drem::f_sf(inf, 2, 3), 0.0);
  for (double df : {0.0, -1.0, nan}) {
    EXPECT_TRUE(std::isnan(drem::f_sf(1, df, 3)));
    EXPECT_TRUE(std::isnan(drem::f_sf(1, 3, df)));
  }
}

}  // namespace
