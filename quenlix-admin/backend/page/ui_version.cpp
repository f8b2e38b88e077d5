// SHA-256 for the asset version.
#include "page/ui_assets.h"

#include <qx/digest.hpp>


#include <string>
#include <string_view>

namespace qx::admin {

std::string sha256HexPrefix(std::string_view data, std::size_t bytes) { return qx::sha256_hex(data).substr(0, 2 * bytes); }

}  // namespace qx::admin
