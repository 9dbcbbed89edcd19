// Core internals of distributions that Python cannot reach.
#include <gtest/gtest.h>

#include "distributions.h"
