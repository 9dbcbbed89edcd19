#include "trajectory_compare.h"
