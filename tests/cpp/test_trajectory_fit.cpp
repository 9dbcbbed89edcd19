// Core internals of trajectory_fit that Python cannot reach: the bases, their
// parameters, the Gram-Schmidt factorisation and the conversion to powers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "trajectory_fit.h"

namespace {

using drem::gram_schmidt_qr;
using drem::orthogonal_poly_basis;
using drem::orthogonal_to_power_matrix;
using drem::poly_design_matrix;
using drem::poly_eval;
using drem::power_basis_matrix;

// Default absolute tolerance for expect_near; the worked examples below have entries of order one,
// so absolute and relative error are about the same.
constexpr double tol = 1e-12;
// The exact message orthogonal_poly_basis is expected to throw whenever the degree cannot be
// supported.
const std::string degree_too_high =
    "orthogonal polynomial degree must be less than number of unique time points.";

// Shapes are asserted first so that a size mismatch is reported as such; ASSERT here returns only
// from this helper.
void expect_near(const arma::mat& actual, const arma::mat& expected, double tolerance = tol) {
  ASSERT_EQ(actual.n_rows, expected.n_rows);
  ASSERT_EQ(actual.n_cols, expected.n_cols);
  EXPECT_TRUE(arma::approx_equal(actual, expected, "absdiff", tolerance))
      << "actual:\n" << actual << "expected:\n" << expected;
}

// Passes only for std::invalid_argument with exactly this message; any other exception type
// escapes the catch and fails the test as uncaught.
template <typename Call>
void expect_invalid_argument(Call call, const std::string& message) {
  try {
    call();
    ADD_FAILURE() << "no exception, expected: " << message;
  } catch (const std::invalid_argument& error) {
    EXPECT_EQ(error.what(), message);
  }
}

// Column k holds t^k for k = 0..3, compared with zero tolerance; the last row shows that 0^0 is
// taken as 1.
TEST(PowerBasis, HoldsPowersFromOneUpwards) {
  const arma::mat V = power_basis_matrix(arma::vec{2.0, -3.0, 0.0}, 3);
  const arma::mat expected = {{1, 2, 4, 8}, {1, -3, 9, -27}, {1, 0, 0, 0}};
  EXPECT_TRUE(arma::approx_equal(V, expected, "absdiff", 0.0));
}

TEST(GramSchmidt, FactorsIntoOrthonormalQAndUpperR) {
  const arma::mat V = {{1, 2, 0}, {1, -1, 3}, {1, 0.5, 1}, {1, 4, -2}};
  const drem::GramSchmidtQR qr = gram_schmidt_qr(V);
  ASSERT_TRUE(qr.ok);
  expect_near(qr.Q.t() * qr.Q, arma::eye(3, 3));
  expect_near(qr.Q * qr.R, V);
  EXPECT_TRUE(qr.R.is_trimatu());
  EXPECT_TRUE(arma::all(qr.R.diag() > 0));
}

// Column 1 minus its projection on column 0 vanishes, so R(1, 1) is 0 and ok is false.
TEST(GramSchmidt, ReportsFailureOnCollinearColumns) {
  const arma::mat V = {{1, 2, 5}, {2, 4, 1}, {3, 6, 2}};  // column 1 = 2 * column 0
  const drem::GramSchmidtQR qr = gram_schmidt_qr(V);
  EXPECT_FALSE(qr.ok);
  EXPECT_EQ(qr.R(1, 1), 0.0);
}

// Worked examples, equal to R's poly() (alpha, norm2 and the basis columns).
TEST(OrthogonalBasis, ThreeTimesDegreeOne) {
  const drem::OrthogonalBasis basis = orthogonal_poly_basis(arma::vec{0, 0.5, 1}, 1);
  const double r = std::sqrt(0.5);
  // alpha is the mean time 0.5; norm2 is 1, then n = 3, then the sum of squared centered times
  // 0.25 + 0 + 0.25 = 0.5, and the column is the centered times over sqrt(0.5), giving -r, 0, r.
  expect_near(basis.alpha, arma::vec{0.5});
  expect_near(basis.norm2, arma::vec{1, 3, 0.5});
  expect_near(basis.B, arma::vec{-r, 0, r});
  const arma::mat C = orthogonal_to_power_matrix(1, basis.alpha, basis.norm2);
  // That column equals (t - 0.5)/r, so in powers its constant is -0.5/r and its slope 1/r; the
  // first column stands for the constant basis column.
  expect_near(C, arma::mat{{1, -0.5 / r}, {0, 1 / r}});
}

TEST(OrthogonalBasis, FiveTimesDegreeTwo) {
  const drem::OrthogonalBasis basis =
      orthogonal_poly_basis(arma::vec{0, 0.25, 0.5, 0.75, 1}, 2);
  expect_near(basis.alpha, arma::vec{0.5, 0.5});
  // Centered times are -0.5, -0.25, 0, 0.25, 0.5, so the linear norm2 is 5/8; the quadratic column
  // (t - 0.5)^2 - (5/8)/5 takes 1/8, -1/16, -1/8, -1/16, 1/8, whose squares sum to 7/128.
  expect_near(basis.norm2, arma::vec{1, 5, 5.0 / 8, 7.0 / 128});
  // poly(0:4 / 4, 2) in R
  const arma::mat expected_B = {{-0.632455532033676, 0.534522483824849},
                                {-0.316227766016838, -0.267261241912424},
                                {0.0, -0.534522483824849},
                                {0.316227766016838, -0.267261241912424},
                                {0.632455532033676, 0.534522483824849}};
  expect_near(basis.B, expected_B);
  const arma::mat C = orthogonal_to_power_matrix(2, basis.alpha, basis.norm2);
  // Expanded, (t - 0.5)^2 - 1/8 = 1/8 - t + t^2, and dividing by its norm sqrt(7/128) gives this
  // column.
  expect_near(C.col(2), arma::vec{1.0 / 8, -1, 1} / std::sqrt(7.0 / 128));
  EXPECT_TRUE(C.is_trimatu());
}

TEST(OrthogonalBasis, RepeatedTimesLimitTheDegree) {
  const arma::vec t = {0, 0, 1, 1};
  // Four times but two distinct values: centered at 0.5 they give norm2 4 x 0.25 = 1, while degree
  // 2 would need three distinct times and is refused, as is degree 1 over one repeated time.
  const drem::OrthogonalBasis basis = orthogonal_poly_basis(t, 1);
  expect_near(basis.alpha, arma::vec{0.5});
  expect_near(basis.norm2, arma::vec{1, 4, 1});
  expect_invalid_argument([&] { orthogonal_poly_basis(t, 2); }, degree_too_high);
  expect_invalid_argument([] { orthogonal_poly_basis(arma::vec{3, 3, 3}, 1); }, degree_too_high);
}

TEST(OrthogonalBasis, TinyTimeScaleFailsTheAbsoluteNormTest) {
  // The three times are distinct, so this refusal comes from their scale alone: the centered
  // linear column already has a squared norm of only 2e-14.
  expect_invalid_argument([] { orthogonal_poly_basis(arma::vec{0, 1e-7, 2e-7}, 2); },
                          degree_too_high);
}

TEST(OrthogonalBasis, NonPositiveDegreeGivesNoColumns) {
  const drem::OrthogonalBasis basis = orthogonal_poly_basis(arma::vec{0, 1, 2}, 0);
  EXPECT_EQ(basis.B.n_rows, 3u);
  EXPECT_EQ(basis.B.n_cols, 0u);
  EXPECT_TRUE(basis.alpha.is_empty() && basis.norm2.is_empty());
}

TEST(DesignMatrix, NanTimeFailsOnlyTheOrthogonalBasis) {
  const arma::vec t = {0, arma::datum::nan, 1};
  try {
    // The orthogonal basis passes the times through Armadillo's unique(), which throws
    // std::logic_error on NaN; the raw basis only carries the NaN into that row's powers.
    poly_design_matrix(t, 1, "orthogonal");
    ADD_FAILURE() << "NaN time accepted by the orthogonal basis";
  } catch (const std::logic_error& error) {
    EXPECT_STREQ(error.what(), "unique(): detected NaN");
  }
  const drem::PolyDesign raw = poly_design_matrix(t, 1, "raw");
  EXPECT_TRUE(std::isnan(raw.X(1, 1)));
}

TEST(DesignMatrix, BasisNameIsComparedExactly) {
  // Case, trailing blanks and the empty string all count as unknown names.
  for (const char* name : {"Orthogonal", "RAW", "raw ", ""}) {
    expect_invalid_argument([&] { poly_design_matrix(arma::vec{0, 1, 2}, 1, name); },
                            "basis must be 'orthogonal' or 'raw'.");
  }
}

// C * beta, evaluated at t as a coefficient vector, is X * beta: the
// conversion back to powers loses nothing but rounding.
class DesignConversion : public ::testing::TestWithParam<std::string> {};

TEST_P(DesignConversion, CoefficientsReproduceTheDesign) {
  const arma::vec t = {0.3, 1.7, -0.4, 2.2, 0.9, 1.1, 3.0};
  for (int d = 0; d <= 4; ++d) {
    const drem::PolyDesign design = poly_design_matrix(t, d, GetParam());
    ASSERT_EQ(design.X.n_cols, static_cast<arma::uword>(d + 1));
    EXPECT_TRUE(arma::all(design.X.col(0) == 1.0));
    const arma::vec beta = arma::linspace(0.5, -1.5, d + 1);
    const arma::vec coeffs = design.C * beta;
    const arma::vec fitted = design.X * beta;
    for (arma::uword i = 0; i < t.n_elem; ++i) {
      EXPECT_NEAR(poly_eval(coeffs, t[i]), fitted[i], 1e-11) << "d = " << d << ", i = " << i;
    }
  }
}

// Runs the conversion check once for each basis name.
INSTANTIATE_TEST_SUITE_P(Bases, DesignConversion, ::testing::Values("orthogonal", "raw"));

TEST(DesignMatrix, RawBasisHasIdentityConversionAndNoParameters) {
  const drem::PolyDesign design = poly_design_matrix(arma::vec{2000, 2005, 2010}, 2, "raw");
  EXPECT_TRUE(arma::approx_equal(design.C, arma::eye(3, 3), "absdiff", 0.0));
  // Raw columns are plain uncentered powers of the time, so the degree-2 entry for 2010 is exactly
  // 2010^2.
  EXPECT_EQ(design.X(2, 2), 2010.0 * 2010.0);
  EXPECT_TRUE(design.alpha.is_empty() && design.norm2.is_empty());
}

}  // namespace
