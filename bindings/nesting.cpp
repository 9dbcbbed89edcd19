/*
 * Registers the nesting submodule. nesting_candidates goes through kernel with result_record as
 * its converter. Without the lock, the library's integer matrices become pending int64 arrays and
 * containment becomes a pending double array. With the lock held again, these become a
 * PyNestingCandidates. NestingCandidatesResult exposes the four arrays read-only and adds a
 * __repr__ and pickle support.
 */
#include "nesting.h"

#include <string>

#include <nanobind/stl/string.h>

#include "kernel.h"
#include "records.h"
#include "submodules.h"

namespace drem::py {

namespace {

constexpr const char* result_doc =
    "Nested-code candidates returned by nesting_candidates().\n"
    "\n"
    "Attributes\n"
    "----------\n"
    "cooccurrence : ndarray int64 (n_codes × n_codes)  — (i, i) = lines with code i,\n"
    "               (i, j) = lines with both\n"
    "pairs        : ndarray int64 (k × 2)  — (sub, parent) column indices, by sub then parent\n"
    "containment  : ndarray (k,)  — cooccurrence[sub, parent] / cooccurrence[sub, sub]\n"
    "duplicates   : ndarray int64 (d × 2)  — (i, j), i < j, identical presence; never nested";

constexpr const char* nesting_candidates_doc =
    "Pairs of codes where one is (nearly) always coded with another.\n"
    "\n"
    "A value is present when it is finite and > 0 (NaN is absent). A pair\n"
    "(sub, parent) is reported when the sub occurs on at least min_rows lines,\n"
    "at least `threshold` of them also carry the parent, and the parent occurs\n"
    "on more lines than the two share. Codes with identical presence are\n"
    "duplicates, never pairs. Nesting is applied before accumulation, so this\n"
    "signal is shared by every model; codebook and name signals are the caller's.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "codes     : ndarray (lines × codes)  — 0/1 or counts\n"
    "threshold : float in (0, 1], default 0.95\n"
    "min_rows  : int, default 5\n"
    "\n"
    "Returns NestingCandidatesResult.";

// "<NestingCandidatesResult pairs=P duplicates=D>", lengths taken through
// Python's len() so that its failure propagates.
std::string result_repr(const PyNestingCandidates& result) {
  // len of a k × 2 array is its row count k. For example, 3 pairs and 1 duplicate give
  // "<NestingCandidatesResult pairs=3 duplicates=1>".
  return "<NestingCandidatesResult pairs=" + std::to_string(nb::len(result.pairs)) +
         " duplicates=" + std::to_string(nb::len(result.duplicates)) + ">";
}

// The four arrays of a NestingCandidates, filled; a PyNestingCandidates once the lock is held.
struct PendingNestingCandidates {
  // The member order cooccurrence, pairs, containment, duplicates is relied on by position in
  // result_record and in to_python, and it matches PyNestingCandidates.
  PendingArray<std::int64_t, 2> cooccurrence, pairs;
  PendingArray<double, 1> containment;
  PendingArray<std::int64_t, 2> duplicates;

  // Called once with the lock held. Every pending array is moved out, which leaves this record
  // spent.
  PyNestingCandidates to_python() && {
    const auto object = [](auto&& array) -> nb::object { return std::move(array).to_python(); };
    return {object(cooccurrence), object(pairs), object(containment), object(duplicates)};
  }
};

// Runs without the lock as kernel's converter, so it creates no Python objects. The three integer
// matrices use the int64 path and containment uses the double path.
PendingNestingCandidates result_record(const drem::NestingCandidates& result) {
  return {index_array_from_matrix(result.cooccurrence), index_array_from_matrix(result.pairs),
          array_from_vector(result.containment), index_array_from_matrix(result.duplicates)};
}

}  // namespace

void bind_nesting(nb::module_& m) {
  using namespace nb::literals;
  auto result_class = nb::class_<PyNestingCandidates>(m, "NestingCandidatesResult", result_doc)
                          .def_ro("cooccurrence", &PyNestingCandidates::cooccurrence)
                          .def_ro("pairs", &PyNestingCandidates::pairs)
                          .def_ro("containment", &PyNestingCandidates::containment)
                          .def_ro("duplicates", &PyNestingCandidates::duplicates)
                          .def("__repr__", &result_repr);
  // The fields are listed in declaration order, so a pickle is a tuple of these four objects in
  // this order. Any other length is rejected by __setstate__.
  bind_pickling(result_class, &PyNestingCandidates::cooccurrence, &PyNestingCandidates::pairs,
                &PyNestingCandidates::containment, &PyNestingCandidates::duplicates);
  // The keywords follow the routine's parameter order because arguments are passed on by position.
  // The defaults are threshold 0.95 and min_rows 5.
  m.def("nesting_candidates", kernel(&drem::nesting_candidates, result_record), "codes"_a,
        "threshold"_a = 0.95, "min_rows"_a = 5, nesting_candidates_doc);
}

}  // namespace drem::py
