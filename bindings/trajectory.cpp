/*
 * Defines bind_trajectory as a registration function that registers nothing.
 */
#include "submodules.h"

namespace drem::py {

void bind_trajectory(nanobind::module_&) {}

}  // namespace drem::py
