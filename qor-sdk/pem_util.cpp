/*
 * Reads PEM files and turns them into parsed OpenSSL objects and back into text. The main path is
 * loadX509KeyPair(): it reads both files, splits them into blocks, parses certificates and key,
 * checks that they belong together and writes them out again. OpenSSL objects are held in owning
 * pointers, so a throw on the way releases them. Since OpenSSL keeps errors in a per-thread queue,
 * the helpers empty it before they return or throw, or an old entry would show up as the reason of
 * a later failure.
 */
#include "pem_util.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include <qx/error.hpp>

namespace qor::sdk {

namespace {
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The memory belongs to the BIO, so the text is copied out before the caller's BioPtr frees it.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, n > 0 ? static_cast<std::size_t>(n) : 0);
}
}  // namespace

std::string readFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw qx::Error("open " + path + ": " + qx::errno_text(errno));
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) throw qx::Error("read " + path + ": " + qx::errno_text(errno));
  return out.str();
}

std::vector<PemBlock> pemBlocks(std::string_view text, std::size_t limit) {
  std::vector<PemBlock> out;
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  while (bio && out.size() < limit) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Text that cannot be read as a further block ends the loop just as the end of the input does;
    // the blocks found so far are still returned.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    out.push_back(PemBlock{name, std::string(reinterpret_cast<char*>(data), static_cast<std::size_t>(len))});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();  // the end of the input is reported as an error
  return out;
}

X509Ptr parseCertificateDER(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // d2i_X509 moves p past what it consumed. With a 900-byte certificate and one extra byte, p
  // stops at 900 while the end is 901, so the result is null.
  if (cert && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) cert.reset();
  ERR_clear_error();
  return cert;
}

std::string certificatePEM(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) throw qx::Error(opensslErrorText("cannot encode certificate"));
  return bioText(bio.get());
}

std::string opensslErrorText(std::string_view fallback) {
  // Peeking leaves the queue as it is; the text is copied into buf first and the queue emptied
  // afterwards.
  unsigned long code = ERR_peek_last_error();
  std::string text;
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text = buf;
  }
  ERR_clear_error();
  return text.empty() ? std::string(fallback) : text;
}

KeyPairPEM loadX509KeyPair(const std::string& certFile, const std::string& keyFile) {
  std::string certText = readFileText(certFile);
  std::string keyText = readFileText(keyFile);

  std::vector<X509Ptr> chain;
  bool parseFailed = false;
  for (const PemBlock& b : pemBlocks(certText)) {
    // Other block types are passed over, so a certificate file may also hold a key.
    if (b.type != "CERTIFICATE") continue;
    auto cert = parseCertificateDER(b.der);
    if (!cert) {
      parseFailed = true;
      break;
    }
    chain.push_back(std::move(cert));
  }
  if (parseFailed) throw qx::Error("tls: failed to parse certificate");
  if (chain.empty()) throw qx::Error("tls: failed to find any PEM data in certificate input");

  const PemBlock* keyBlock = nullptr;
  auto keyBlocks = pemBlocks(keyText);
  for (const PemBlock& b : keyBlocks) {
    std::string_view t = b.type;
    // The suffix is 12 characters with its leading space: "RSA PRIVATE KEY" has 15, and its last
    // 12 match. keyBlock points into keyBlocks, which therefore has to outlive it.
    if (t == "PRIVATE KEY" || (t.size() > 12 && t.substr(t.size() - 12) == " PRIVATE KEY")) {
      keyBlock = &b;
      break;
    }
  }
  if (keyBlock == nullptr) throw qx::Error("tls: failed to find any PEM data in key input");
  const auto* p = reinterpret_cast<const unsigned char*>(keyBlock->der.data());
  PKeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(keyBlock->der.size())));
  ERR_clear_error();
  if (!key) throw qx::Error("tls: failed to parse private key");
  // Only the first certificate is compared with the key, so the file must list the key's own
  // certificate before its issuers.
  if (X509_check_private_key(chain.front().get(), key.get()) != 1) {
    ERR_clear_error();
    throw qx::Error("tls: private key does not match public key");
  }

  KeyPairPEM out;
  for (const auto& c : chain) out.chain += certificatePEM(c.get());
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    throw qx::Error(opensslErrorText("cannot encode private key"));
  out.key = bioText(bio.get());
  return out;
}

}  // namespace qor::sdk
