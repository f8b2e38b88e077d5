// PEM, X.509 and key-pair helpers of the gateway (OpenSSL underneath).
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qor::sdk {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

// The whole file; a failure throws "open <path>: <reason>".
std::string readFileText(const std::string& path);

struct PemBlock {
  std::string type;  // "CERTIFICATE", "PRIVATE KEY", ...
  std::string der;
};
// The PEM blocks of text in order (text around and between them is skipped).
std::vector<PemBlock> pemBlocks(std::string_view text, std::size_t limit = SIZE_MAX);

// Null when der is not one whole certificate.
X509Ptr parseCertificateDER(std::string_view der);
std::string certificatePEM(X509* cert);

// The last OpenSSL error in text form (and the queue cleared).
std::string opensslErrorText(std::string_view fallback);

// A client key pair as the TLS stack takes it: the certificate chain and the
// key, re-encoded as PEM after both were parsed and found to match.
struct KeyPairPEM {
  std::string chain;
  std::string key;
};
// Reads both files; throws their read errors, "tls: failed to find any PEM
// data in certificate input", "tls: failed to find any PEM data in key input",
// "tls: failed to parse private key" or "tls: private key does not match
// public key".
KeyPairPEM loadX509KeyPair(const std::string& certFile, const std::string& keyFile);

}  // namespace qor::sdk
