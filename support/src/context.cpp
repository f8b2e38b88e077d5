#include "qx/runtime.hpp"
#include "qx/context.hpp"
