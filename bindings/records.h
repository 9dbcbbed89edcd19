// Result records: the Python objects built by group_stats and
// nesting_candidates, held by reference and exposed as read-only attributes
// (every access returns the stored object itself). The classes bind no
// constructor, so instances arise only as results.
#pragma once

#include <nanobind/nanobind.h>

namespace drem::py {

namespace nb = nanobind;

struct PyGroupStats {
  int n1 = 0;
  int n2 = 0;
  nb::object t, df, pvalue_t, cohens_d, means, sds, U, pvalue_u, effect_r, medians;
};

struct PyNestingCandidates {
  nb::object cooccurrence, pairs, containment, duplicates;
};

}  // namespace drem::py
