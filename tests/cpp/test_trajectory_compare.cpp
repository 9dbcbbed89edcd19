// Core internals of trajectory_compare that Python cannot reach.
#include <gtest/gtest.h>

#include <stdexcept>

#include "trajectory_compare.h"

namespace drem {
namespace {

// One row of the reference table: a quadrature node on [-1, 1] and its weight.
struct NodeWeight {
  double node;
  double weight;
};

// numpy.polynomial.legendre.leggauss(32), printed with repr.
constexpr NodeWeight leggauss32[] = {
    {-0.9972638618494816, 0.007018610009470506},
    {-0.9856115115452684, 0.016274394730905743},
    {-0.9647622555875064, 0.025392065309262024},
    {-0.9349060759377397, 0.034273862913021765},
    {-0.8963211557660521, 0.042835898022226836},
    {-0.84936761373257, 0.05099805926237609},
    {-0.7944837959679424, 0.058684093478535565},
    {-0.7321821187402897, 0.06582222277636168},
    {-0.6630442669302152, 0.07234579410884834},
    {-0.5877157572407623, 0.07819389578707023},
    {-0.5068999089322294, 0.08331192422694671},
    {-0.42135127613063533, 0.08765209300440378},
    {-0.33186860228212767, 0.09117387869576378},
    {-0.23928736225213706, 0.09384439908080451},
    {-0.1444719615827965, 0.09563872007927471},
    {-0.048307665687738324, 0.09654008851472766},
    {0.048307665687738324, 0.09654008851472766},
    {0.1444719615827965, 0.09563872007927471},
    {0.23928736225213706, 0.09384439908080451},
    {0.33186860228212767, 0.09117387869576378},
    {0.42135127613063533, 0.08765209300440378},
    {0.5068999089322294, 0.08331192422694671},
    {0.5877157572407623, 0.07819389578707023},
    {0.6630442669302152, 0.07234579410884834},
    {0.7321821187402897, 0.06582222277636168},
    {0.7944837959679424, 0.058684093478535565},
    {0.84936761373257, 0.05099805926237609},
    {0.8963211557660521, 0.042835898022226836},
    {0.9349060759377397, 0.034273862913021765},
    {0.9647622555875064, 0.025392065309262024},
    {0.9856115115452684, 0.016274394730905743},
    {0.9972638618494816, 0.007018610009470506},
};

// Compares the shared rule entry by entry with the table in table order, so the rule must list its
// nodes in the same ascending order.
TEST(GaussLegendreRule, MatchesTheReferenceTable) {
  const GaussLegendreRule& rule = gauss_legendre_rule();
  ASSERT_EQ(rule.nodes.n_elem, 32u);
  ASSERT_EQ(rule.weights.n_elem, 32u);
  for (arma::uword k = 0; k < 32; ++k) {
    EXPECT_NEAR(rule.nodes[k], leggauss32[k].node, 1e-13) << "node " << k;
    EXPECT_NEAR(rule.weights[k], leggauss32[k].weight, 1e-13) << "weight " << k;
  }
  // The weights integrate the constant 1 over [-1, 1], an interval of length 2, so they must sum
  // to 2.
  EXPECT_NEAR(arma::accu(rule.weights), 2.0, 1e-14);
  EXPECT_TRUE(rule.nodes.is_sorted("strictascend"));
}

TEST(GaussLegendreRule, IsBuiltOnceAndShared) {
  // Equal addresses mean both calls return the one stored rule instead of building a new one each
  // time.
  EXPECT_EQ(&gauss_legendre_rule(), &gauss_legendre_rule());
}

// Counts calls to flaky_build; the test below relies on it starting at 0.
int flaky_builds = 0;

// Fails on its first call only.
int flaky_build() {
  // The pre-increment makes the first call see 1 and throw; every later call returns 42.
  if (++flaky_builds == 1) throw std::runtime_error("first build fails");
  return 42;
}

// A failed first build must leave nothing stored: the second call builds again and succeeds, and
// the two calls after that reuse the kept value, so flaky_build runs exactly twice in all.
TEST(BuiltOnce, RetriesAfterAFailedBuildThenKeepsTheValue) {
  EXPECT_THROW(built_once<flaky_build>(), std::runtime_error);
  EXPECT_EQ(built_once<flaky_build>(), 42);
  EXPECT_EQ(&built_once<flaky_build>(), &built_once<flaky_build>());
  EXPECT_EQ(flaky_builds, 2);
}

}  // namespace
}  // namespace drem
