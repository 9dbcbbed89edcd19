// One registration function per submodule of _drem.
#pragma once

#include <nanobind/nanobind.h>

namespace drem::py {

void bind_adjacency(nanobind::module_& m);
void bind_normalization(nanobind::module_& m);
void bind_modeling(nanobind::module_& m);
void bind_door(nanobind::module_& m);
// Submodule trajectory: fitting and evaluation first, then comparison.
void bind_trajectory_fit(nanobind::module_& m);
void bind_trajectory_compare(nanobind::module_& m);
void bind_nesting(nanobind::module_& m);

}  // namespace drem::py
