#include "qx/stream.hpp"
