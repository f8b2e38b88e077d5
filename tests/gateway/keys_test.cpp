// Key and certificate parsing of the gateway: the device path's private-key
// table and the mutual-TLS credentials built from certificate files. Keys and
// certificates are made with openssl for each run.
#include <gtest/gtest.h>

#include <string>

#include "gateway.h"
#include "gateway_test_util.hpp"

namespace {

using gwtest::TempDir;

std::string errorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(PrivateKeyFromPEM, AcceptsAndRefusesByBlockAndKeyType) {
  TempDir dir;
  gwtest::openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out", dir / "rsa8.pem"});
  gwtest::openssl({"genpkey", "-algorithm", "ED25519", "-out", dir / "ed25519.pem"});
  gwtest::openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", dir / "ec8.pem"});
  gwtest::openssl({"pkey", "-in", dir / "rsa8.pem", "-traditional", "-out", dir / "rsa1.pem"});
  gwtest::openssl({"pkey", "-in", dir / "ec8.pem", "-traditional", "-out", dir / "sec1.pem"});
  ASSERT_NE(gwtest::readFile(dir / "rsa1.pem").find("BEGIN RSA PRIVATE KEY"), std::string::npos);
  ASSERT_NE(gwtest::readFile(dir / "sec1.pem").find("BEGIN EC PRIVATE KEY"), std::string::npos);
  gwtest::writeFile(dir / "broken8.pem", "-----BEGIN PRIVATE KEY-----\nAAECAwQ=\n-----END PRIVATE KEY-----\n");
  gwtest::writeFile(dir / "broken1.pem", "-----BEGIN RSA PRIVATE KEY-----\nAAECAwQ=\n-----END RSA PRIVATE KEY-----\n");
  gwtest::writeFile(dir / "none.pem", "no PEM here\n");

  struct Case {
    std::string file;
    std::string type;   // accepted: the key's kind
    std::string error;  // refused: the exact text ("*" = any parse error)
  };
  const Case cases[] = {
      {"rsa8.pem", "RSA", ""},
      {"ed25519.pem", "ED25519", ""},
      {"rsa1.pem", "RSA", ""},
      {"ec8.pem", "", "unsupported private key type EC"},
      {"sec1.pem", "", "Not support Private Key type: EC PRIVATE KEY"},
      {"none.pem", "", "cannot parse private key"},
      {"broken8.pem", "", "*"},
      {"broken1.pem", "", "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::string pem = gwtest::readFile(dir / c.file);
    if (!c.type.empty()) {
      qor::sdk::PrivateKey key;
      EXPECT_NO_THROW(key = qor::sdk::privateKeyFromPEM(pem));
      EXPECT_EQ(key.type, c.type);
      EXPECT_NE(key.pkey, nullptr);
    } else {
      std::string err = errorOf([&] { qor::sdk::privateKeyFromPEM(pem); });
      if (c.error == "*")
        EXPECT_FALSE(err.empty());
      else
        EXPECT_EQ(err, c.error);
    }
  }
}

TEST(CertFromPEM, FirstBlockOrRefusal) {
  TempDir dir;
  gwtest::makeCerts(dir.path().string());
  // Text before the block is skipped; the first block is taken.
  std::string two = "leading text\n" + gwtest::readFile(dir / "app.crt") + gwtest::readFile(dir / "ca.crt");
  EXPECT_NE(qor::sdk::certFromPEM(two), nullptr);
  EXPECT_EQ(errorOf([] { qor::sdk::certFromPEM("nothing"); }), "cannot load pem cert");
  EXPECT_FALSE(errorOf([&] { qor::sdk::certFromPEM(gwtest::readFile(dir / "app.key")); }).empty());
}

TEST(BuildClientCredOption, FilesDecideBeforeAnyDial) {
  TempDir a, b;
  gwtest::makeCerts(a.path().string());
  gwtest::makeCerts(b.path().string());
  gwtest::writeFile(a / "two-cas.crt", gwtest::readFile(a / "ca.crt") + gwtest::readFile(b / "ca.crt"));
  // Only a key block: nothing to trust.
  gwtest::writeFile(a / "key-only.crt", gwtest::readFile(a / "ca.key"));
  // A broken certificate block is skipped, the good one after it counts.
  gwtest::writeFile(a / "junk-then-ca.crt",
                    "-----BEGIN CERTIFICATE-----\nAAECAwQ=\n-----END CERTIFICATE-----\n" + gwtest::readFile(a / "ca.crt"));

  struct Case {
    std::string name, ca, key, cert, error;  // error "" = accepted
  };
  const std::string missing = a / "missing.key";
  const Case cases[] = {
      {"matching files", a / "ca.crt", a / "app.key", a / "app.crt", ""},
      {"CA file with two certificates", a / "two-cas.crt", a / "app.key", a / "app.crt", ""},
      {"unparsable block skipped", a / "junk-then-ca.crt", a / "app.key", a / "app.crt", ""},
      {"missing key", a / "ca.crt", missing, a / "app.crt", "open " + missing + ": no such file or directory"},
      {"key of another certificate", a / "ca.crt", b / "app.key", a / "app.crt",
       "tls: private key does not match public key"},
      {"certificate file without certificate", a / "ca.crt", a / "app.key", a / "app.key",
       "tls: failed to find any PEM data in certificate input"},
      {"CA file without certificates", a / "key-only.crt", a / "app.key", a / "app.crt",
       "credentials: failed to append certificates"},
      {"missing CA file", a / "none.crt", a / "app.key", a / "app.crt",
       "open " + (a / "none.crt") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string err = errorOf([&] { EXPECT_NE(qor::sdk::BuildClientCredOption(c.ca, c.key, c.cert), nullptr); });
    EXPECT_EQ(err, c.error);
  }
}

}  // namespace
