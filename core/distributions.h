#pragma once

#include <armadillo>

namespace drem {}  // namespace drem
