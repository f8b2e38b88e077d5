#include "qx/reverse_proxy.hpp"
