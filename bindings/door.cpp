#include "submodules.h"

namespace drem::py {

void bind_door(nanobind::module_&) {}

}  // namespace drem::py
