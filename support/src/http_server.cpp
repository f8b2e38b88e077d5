#include "qx/http_server.hpp"
