#include "submodules.h"

namespace drem::py {

void bind_normalization(nanobind::module_&) {}

}  // namespace drem::py
