#include "nesting.h"
