#include "submodules.h"

namespace drem::py {

void bind_trajectory_fit(nanobind::module_&) {}

}  // namespace drem::py
