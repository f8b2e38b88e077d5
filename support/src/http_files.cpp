#include "qx/http_files.hpp"

namespace qx::http {

FileTree::~FileTree() = default;

}  // namespace qx::http
