// Result records: the Python objects built by group_stats and
// nesting_candidates, held by reference and exposed as read-only attributes
// (every access returns the stored object itself). The classes bind no
// constructor, so instances arise only as results, or from pickles.
#pragma once

#include <new>
#include <stdexcept>
#include <string>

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

// Pickling as nanobind does it for classes without a constructor: pickle makes
// an uninitialised instance and __setstate__ fills it from the tuple of fields
// that __getstate__ gave. nanobind calls __setstate__ only on an uninitialised
// instance, so it cannot overwrite a result in use.
template <typename Record, typename... Fields>
void bind_pickling(nb::class_<Record>& cls, Fields Record::*... fields) {
  cls.def("__getstate__",
          [fields...](const Record& record) { return nb::make_tuple(record.*fields...); });
  cls.def("__setstate__", [](Record& record, const nb::tuple& state) {
    if (state.size() != sizeof...(Fields)) {
      throw std::invalid_argument("__setstate__: expected a tuple of " +
                                  std::to_string(sizeof...(Fields)) + " fields");
    }
    std::size_t i = 0;
    new (&record) Record{nb::cast<Fields>(state[i++])...};  // braced: left to right
  });
}

}  // namespace drem::py
