// Message digests (OpenSSL).
#pragma once

#include <string>
#include <string_view>

namespace qx {

// The SHA-256 digest of data as 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view data);

}  // namespace qx
