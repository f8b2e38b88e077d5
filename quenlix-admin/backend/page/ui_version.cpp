// SHA-256 for the asset version.
#include "page/ui_assets.h"

#include <qx/error.hpp>

#include <openssl/evp.h>

#include <string>
#include <string_view>

namespace qx::admin {

std::string sha256HexPrefix(std::string_view data, std::size_t bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr) != 1)
    throw qx::Error("sha256 failed");
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes && i < len; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

}  // namespace qx::admin
