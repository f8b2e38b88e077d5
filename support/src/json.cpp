#include "qx/json.hpp"
