#include "qx/error.hpp"
