#include "submodules.h"

namespace drem::py {

void bind_nesting(nanobind::module_&) {}

}  // namespace drem::py
