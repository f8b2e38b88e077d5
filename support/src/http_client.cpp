#include "qx/http_client.hpp"
