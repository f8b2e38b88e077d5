#include "qx/text.hpp"
