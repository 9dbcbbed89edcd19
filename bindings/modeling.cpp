/*
 * Registers the modeling submodule. center_points, mean_ci and outlier_ci go through kernel with
 * no converter, so their Armadillo parameters become array arguments and their results go through
 * to_pending. group_stats is given group_stats_record as its converter: while the interpreter lock
 * is released it turns the drem::GroupStats into a PendingGroupStats of ten pending arrays, and
 * once the lock is held again it becomes a PyGroupStats. GroupStatsResult exposes the twelve
 * stored fields read-only, and it gets a __repr__ and pickle support from bind_pickling.
 */
#include "modeling.h"

#include <string>

#include <nanobind/stl/string.h>

#include "kernel.h"
#include "records.h"
#include "submodules.h"

namespace drem::py {

namespace {

constexpr const char* center_points_doc = "Subtract column means (center each column to zero).";
constexpr const char* mean_ci_doc =
    "t-based confidence interval for the mean of a group of QUIL unit points.\n"
    "\n"
    "For each dimension computes: mean ± t(α/2, n-1) × (SD / sqrt(n))\n"
    "where α = 1 - conf_level.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "points     : ndarray (n_units × n_dims)  — one row per unit in the group\n"
    "conf_level : float  confidence level, e.g. 0.95 (default)\n"
    "\n"
    "Returns (n_dims × 3) array: columns are [mean, ci_lower, ci_upper].\n"
    "When n_units == 1 the CI bounds are ±inf.";
constexpr const char* outlier_ci_doc =
    "Outlier interval based on IQR (Tukey fence) for a group of QUIL unit points.\n"
    "\n"
    "For each dimension d:\n"
    "  lower[d] = -iqr_factor * IQR(points[:, d])\n"
    "  upper[d] = +iqr_factor * IQR(points[:, d])\n"
    "\n"
    "Symmetric around 0, matching zabrit's formula:\n"
    "  oi = IQR(each dim) * iqr_factor\n"
    "  result = matrix([[−oi], [+oi]])\n"
    "\n"
    "IQR uses type-7 / Hyndman-Fan #7 quantile (R default,\n"
    "identical to numpy's percentile(method='linear')).\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "points     : ndarray (n_units × n_dims)  — one row per unit\n"
    "iqr_factor : float  multiplier applied to IQR (default 1.5)\n"
    "\n"
    "Returns (n_dims × 2) array: columns are [lower, upper].\n"
    "All entries are NaN when n_units == 0.";
// The attribute list in this text is not checked against anything, so it has to be kept in step by
// hand with the def_ro calls in bind_modeling and with the fields of PyGroupStats.
constexpr const char* group_stats_result_doc =
    "Two-group comparison statistics returned by group_stats().\n"
    "\n"
    "Attributes\n"
    "----------\n"
    "n1, n2       : int  — sample sizes\n"
    "Parametric (Welch t-test):\n"
    "  t          : ndarray (n_dims,)  — t-statistics\n"
    "  df         : ndarray (n_dims,)  — Welch–Satterthwaite degrees of freedom\n"
    "  pvalue_t   : ndarray (n_dims,)  — two-tailed p-values\n"
    "  cohens_d   : ndarray (n_dims,)  — Cohen's d (pooled SD)\n"
    "  means      : ndarray (2 × n_dims)  — row 0 = group1, row 1 = group2\n"
    "  sds        : ndarray (2 × n_dims)  — sample standard deviations\n"
    "Non-parametric (Wilcoxon rank-sum):\n"
    "  U          : ndarray (n_dims,)  — U for group 1 (= R's W statistic)\n"
    "  pvalue_u   : ndarray (n_dims,)  — two-tailed p-values (normal approx)\n"
    "  effect_r   : ndarray (n_dims,)  — rank-biserial: 1 − 2·U / (n1·n2)\n"
    "  medians    : ndarray (2 × n_dims)  — row 0 = group1, row 1 = group2";
constexpr const char* group_stats_doc =
    "Per-dimension two-group comparison statistics.\n"
    "\n"
    "Computes Welch t-test (t, df, p-value, Cohen's d, means, SDs) and\n"
    "Wilcoxon rank-sum test (U, p-value, rank-biserial effect, medians)\n"
    "for each dimension independently.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "g1 : ndarray (n1 × n_dims)  — unit points for group 1\n"
    "g2 : ndarray (n2 × n_dims)  — unit points for group 2\n"
    "\n"
    "Returns GroupStatsResult.\n"
    "\n"
    "Notes\n"
    "-----\n"
    "Parametric entries are NaN when n < 2 for either group.\n"
    "Wilcoxon p-values use the normal approximation (tie + continuity\n"
    "correction), matching R's wilcox.test(..., exact=FALSE, correct=TRUE).\n"
    "Equivalent to zabrit-api's group.stats().";

// The ten arrays of a GroupStats, filled; a PyGroupStats once the lock is held.
struct PendingGroupStats {
  int n1, n2;
  // The members are initialised by position in group_stats_record and in to_python. Many of them
  // share a type, so reordering them would silently pair arrays with the wrong names.
  PendingArray<double, 1> t, df, pvalue_t, cohens_d;
  PendingArray<double, 2> means, sds;
  PendingArray<double, 1> U, pvalue_u, effect_r;
  PendingArray<double, 2> medians;

  // Called once, with the lock held, on the record that kernel's lambda returns from without_lock.
  // The braces follow PyGroupStats's field order: n1, n2, t, df, pvalue_t, cohens_d, means, sds,
  // U, pvalue_u, effect_r, medians.
  PyGroupStats to_python() && {
    // Each member is moved out into its Python object, so the record is used up after this call.
    const auto object = [](auto&& array) -> nb::object { return std::move(array).to_python(); };
    return {n1,           n2,          object(t),         object(df),
            object(pvalue_t), object(cohens_d), object(means), object(sds),
            object(U),    object(pvalue_u), object(effect_r), object(medians)};
  }
};

// Runs as kernel's converter, without the lock, on the result that drem::group_stats returned. It
// therefore builds only pending arrays and no Python objects. Its braces follow
// PendingGroupStats's member order.
PendingGroupStats group_stats_record(const drem::GroupStats& s) {
  return {s.n1,
          s.n2,
          array_from_vector(s.t),
          array_from_vector(s.df),
          array_from_vector(s.pvalue_t),
          array_from_vector(s.cohens_d),
          array_from_matrix(s.means),
          array_from_matrix(s.sds),
          array_from_vector(s.U),
          array_from_vector(s.pvalue_u),
          array_from_vector(s.effect_r),
          array_from_matrix(s.medians)};
}

// Shows only the sample sizes. For example, n1 = 12 and n2 = 9 give "<GroupStatsResult n1=12
// n2=9>".
std::string group_stats_repr(const PyGroupStats& r) {
  return "<GroupStatsResult n1=" + std::to_string(r.n1) + " n2=" + std::to_string(r.n2) + ">";
}

}  // namespace

void bind_modeling(nb::module_& m) {
  using namespace nb::literals;
  m.def("center_points", kernel(&drem::center_points), "values"_a, center_points_doc);
  // The keyword names are given in the routine's parameter order, because kernel's lambda passes
  // its arguments on by position. Omitting conf_level gives 0.95.
  m.def("mean_ci", kernel(&drem::mean_ci), "points"_a, "conf_level"_a = 0.95, mean_ci_doc);
  m.def("outlier_ci", kernel(&drem::outlier_ci), "points"_a, "iqr_factor"_a = 1.5,
        outlier_ci_doc);

  // The class object is kept so that it can be handed to bind_pickling. The class binds no
  // constructor, so instances come only from group_stats or from pickles.
  auto result_class =
      nb::class_<PyGroupStats>(m, "GroupStatsResult", group_stats_result_doc)
          .def_ro("n1", &PyGroupStats::n1)
          .def_ro("n2", &PyGroupStats::n2)
          .def_ro("t", &PyGroupStats::t)
          .def_ro("df", &PyGroupStats::df)
          .def_ro("pvalue_t", &PyGroupStats::pvalue_t)
          .def_ro("cohens_d", &PyGroupStats::cohens_d)
          .def_ro("means", &PyGroupStats::means)
          .def_ro("sds", &PyGroupStats::sds)
          .def_ro("U", &PyGroupStats::U)
          .def_ro("pvalue_u", &PyGroupStats::pvalue_u)
          .def_ro("effect_r", &PyGroupStats::effect_r)
          .def_ro("medians", &PyGroupStats::medians)
          .def("__repr__", &group_stats_repr);
  // The field pointers fix the order of the pickled tuple. __getstate__ emits the fields in this
  // order and __setstate__ rebuilds the aggregate by position from them, so the list must follow
  // PyGroupStats's declaration order. A tuple that does not have twelve items raises
  // invalid_argument.
  bind_pickling(result_class, &PyGroupStats::n1, &PyGroupStats::n2, &PyGroupStats::t, &PyGroupStats::df,
                &PyGroupStats::pvalue_t, &PyGroupStats::cohens_d, &PyGroupStats::means,
                &PyGroupStats::sds, &PyGroupStats::U, &PyGroupStats::pvalue_u,
                &PyGroupStats::effect_r, &PyGroupStats::medians);
  // The result class is registered above, before the function that returns it.
  m.def("group_stats", kernel(&drem::group_stats, group_stats_record), "g1"_a, "g2"_a,
        group_stats_doc);
}

}  // namespace drem::py
