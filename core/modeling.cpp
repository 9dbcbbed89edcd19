#include "modeling.h"
