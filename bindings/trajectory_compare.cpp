#include "submodules.h"

namespace drem::py {

void bind_trajectory_compare(nanobind::module_&) {}

}  // namespace drem::py
