#include "qx/log.hpp"
