/*
 * Hashes a byte string with OpenSSL's SHA-256 and returns it as 64 lower-case hex digits, throwing
 * Error if OpenSSL fails.
 */
#include "qx/digest.hpp"

#include <openssl/evp.h>

#include "qx/error.hpp"

namespace qx {

std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr) != 1) throw Error("sha256 failed");
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned i = 0; i < len; ++i) {
    // High half first: byte 0xAF gives "af".
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

}  // namespace qx
