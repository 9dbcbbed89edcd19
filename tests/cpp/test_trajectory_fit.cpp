// Core internals of trajectory_fit that Python cannot reach.
#include <gtest/gtest.h>

#include "trajectory_fit.h"
