// Core internals of trajectory_compare that Python cannot reach.
#include <gtest/gtest.h>

#include "trajectory_compare.h"
