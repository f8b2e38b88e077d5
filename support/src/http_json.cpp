#include "qx/http_json.hpp"
