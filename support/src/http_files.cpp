#include "qx/http_files.hpp"
