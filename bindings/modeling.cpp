#include "submodules.h"

namespace drem::py {

void bind_modeling(nanobind::module_&) {}

}  // namespace drem::py
