#include "qx/http.hpp"
