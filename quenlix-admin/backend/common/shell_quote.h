#pragma once

#include <string>
#include <string_view>

namespace qx::admin {

// One POSIX shell word that reads back as exactly `text`.
std::string shellQuote(std::string_view text);

}  // namespace qx::admin
