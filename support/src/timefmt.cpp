#include "qx/timefmt.hpp"
