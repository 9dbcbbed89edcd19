/*
 * Builds the _drem extension module. For each entry of the submodules table, in table order, it
 * creates a submodule with the entry's name and docstring and then runs the entry's registration
 * function on it. The trajectory entry is a capture-free lambda, which converts to the plain
 * function pointer the table stores. It registers fitting and evaluation first, then comparison.
 */
#include "submodules.h"

namespace nb = nanobind;

namespace {

// bind is a plain function pointer so that the table can be constexpr, which means any lambda
// placed in it must capture nothing.
struct Submodule {
  const char* name;
  const char* doc;
  void (*bind)(nb::module_&);
};

// Creation order is registration order.
constexpr Submodule submodules[] = {
    {"adjacency", "Adjacency utilities: upper-triangle conversions, index helpers",
     drem::py::bind_adjacency},
    {"normalization", "Row-wise L2 normalization", drem::py::bind_normalization},
    {"modeling", "Centering, confidence intervals and two-group statistics",
     drem::py::bind_modeling},
    {"door", "Door temporal pooling and EMA smoothing", drem::py::bind_door},
    {"trajectory", "Parametric curve fitting, derivatives, distance, and following",
     [](nb::module_& m) {
       drem::py::bind_trajectory_fit(m);
       drem::py::bind_trajectory_compare(m);
     }},
    {"nesting",
     "Nested-code candidates: which codes are coded on lines that also carry another",
     drem::py::bind_nesting},
};

}  // namespace

NB_MODULE(_drem, m) {
  m.doc() = "drem — Python bindings for libdrem numerics";
  for (const Submodule& submodule : submodules) {
    nb::module_ sub = m.def_submodule(submodule.name, submodule.doc);
    submodule.bind(sub);
  }
}
