#include "trajectory_fit.h"
