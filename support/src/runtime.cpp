#include "qx/runtime.hpp"
