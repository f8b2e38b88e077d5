// The device path against a fake end device (a real gRPC server over TLS in
// this process): the token request it receives (the CA and certificate files,
// a signature of the certificate subject's serialNumber that verifies with the
// certificate's key), and a token asked once, reused until its deadline, then
// renewed.
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "gateway.h"
#include "gateway_test_util.hpp"

namespace {

using gwtest::TempDir;
namespace fs = std::filesystem;
namespace ld = qor::sdk::apis_localdevice;

// A fixed point in time: token deadlines and the proxy's clock count from it.
const std::chrono::system_clock::time_point kBase = std::chrono::system_clock::from_time_t(1767225600);

// Checks sig against the serialNumber attribute of the certificate's subject, which is a different
// thing from the certificate's own serial number. The key comes from the same certificate, so a
// match shows that the signer holds its private key.
bool signatureVerifies(const std::string& certPem, const std::string& sig) {
  BIO* bio = BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  // The parsed certificate doesn't refer to the BIO, which can therefore be freed before the null
  // check and on both paths.
  BIO_free(bio);
  if (cert == nullptr) return false;
  X509_NAME* name = X509_get_subject_name(cert);
  // Starting at -1 searches from the first entry. A negative result means there is no such
  // attribute, data stays empty, and the last line then refuses the signature.
  int idx = X509_NAME_get_index_by_NID(name, NID_serialNumber, -1);
  ASN1_STRING* s = idx < 0 ? nullptr : X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
  std::string data = s ? std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s)) : "";
  EVP_PKEY* key = X509_get0_pubkey(cert);
  bool ok = false;
  const auto* sigp = reinterpret_cast<const unsigned char*>(sig.data());
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) {
    // PKCS #1 v1.5 over the bytes themselves, no digest identifier.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    // The calls are compared with 1 because OpenSSL also reports errors with negative values,
    // which would pass as true in a plain test.
    ok = EVP_PKEY_verify_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
         EVP_PKEY_verify(ctx, sigp, sig.size(), in, data.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
  } else {
    // Ed25519 hashes internally, so the digest must be null and the data has to go through the
    // one-shot EVP_DigestVerify.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
         EVP_DigestVerify(ctx, sigp, sig.size(), in, data.size()) == 1;
    EVP_MD_CTX_free(ctx);
  }
  // Also releases name, s and key, which are borrowed from cert. None of them may be freed
  // separately, and data is already a copy.
  X509_free(cert);
  return ok && !data.empty();
}

// A gRPC server whose handlers run on gRPC's threads and record what they receive under mu.
// Permission hands out numbered tokens, Config notes the token each call carried, and the test
// compares both lists at its end.
class FakeDevice {
 public:
  explicit FakeDevice(const TempDir& certs) : permission_(*this), config_(*this) {
    grpc::SslServerCredentialsOptions opts;
    // Only the server's own pair is set and no client certificate is requested, so a caller is
    // known here by its token alone.
    opts.pem_key_cert_pairs.push_back({gwtest::readFile(certs / "server.key"), gwtest::readFile(certs / "server.crt")});
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(opts), &port_);
    builder.RegisterService(&permission_);
    builder.RegisterService(&config_);
    server_ = builder.BuildAndStart();
  }
  // Waits for running handlers to return, so none can touch the lists after they are gone.
  ~FakeDevice() { server_->Shutdown(); }
  int port() const { return port_; }

  std::mutex mu;
  std::vector<ld::RequestAuthTokenRequest> tokenRequests;
  std::vector<std::string> tokensSeen;  // "qor_dapi_auth_token" of each call

 private:
  struct Permission final : ld::PermissionManager::Service {
    explicit Permission(FakeDevice& d) : d(d) {}
    grpc::Status RequestAuthToken(grpc::ServerContext* ctx, const ld::RequestAuthTokenRequest* req,
                                  ld::RequestAuthTokenResponse* reply) override {
      std::lock_guard lock(d.mu);
      // The token request's own connection carries no token.
      if (ctx->client_metadata().count("qor_dapi_auth_token"))
        return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "token on a token request");
      d.tokenRequests.push_back(*req);
      // Counted after the push, so numbering starts at 1: tok-1 runs out at kBase + 100 s and
      // tok-2 at kBase + 200 s.
      const auto n = static_cast<long>(d.tokenRequests.size());
      reply->set_token("tok-" + std::to_string(n));
      reply->mutable_deadline()->set_seconds(std::chrono::system_clock::to_time_t(kBase) + n * 100);
      return grpc::Status::OK;
    }
    FakeDevice& d;
  };
  struct Config final : ld::UserConfig::Service {
    explicit Config(FakeDevice& d) : d(d) {}
    grpc::Status GetUserConfig(grpc::ServerContext* ctx, const ld::GetUserConfigRequest*,
                               ld::GetUserConfigResponse* reply) override {
      std::lock_guard lock(d.mu);
      auto it = ctx->client_metadata().find("qor_dapi_auth_token");
      // Metadata values are not null-terminated, hence the explicit length. A call without a token
      // is recorded as an empty entry and so shows up in the comparison.
      d.tokensSeen.push_back(it == ctx->client_metadata().end() ? "" : std::string(it->second.data(), it->second.size()));
      reply->set_configvalue("v");
      return grpc::Status::OK;
    }
    FakeDevice& d;
  };

  int port_ = 0;
  Permission permission_;
  Config config_;
  // Declared last so that it is destroyed first: gRPC needs the registered services to outlive the
  // server.
  std::unique_ptr<grpc::Server> server_;
};

class DeviceProxyTest : public ::testing::TestWithParam<std::string> {};

TEST_P(DeviceProxyTest, TokenIsRequestedOnceReusedUntilItsDeadlineThenRenewed) {
  if (std::getenv("QX_PLATFORM_TMP") == nullptr) GTEST_SKIP() << "needs scripts/with-platform-root.sh";
  TempDir certs, work;
  gwtest::makeCerts(certs.path().string(), GetParam());
  fs::create_directories("/qorapp/run/certs");
  // The CA certificate changes its name to box.crt on the way. Overwriting matters because the
  // test runs once per key kind and the second run may find the first one's files.
  for (auto [from, to] : {std::pair{"ca.crt", "box.crt"}, {"app.crt", "app.crt"}, {"app.key", "app.key"}})
    fs::copy_file(certs / from, std::string("/qorapp/run/certs/") + to, fs::copy_options::overwrite_existing);
  gwtest::SysApi sysapi({"--socket", "/qorapp/run/sys/qor-apis.socket", "--ca", certs / "ca.crt", "--cert",
                         certs / "server.crt", "--key", certs / "server.key"});
  auto gw = qor::sdk::NewAPIGateway(qx::Context::background());
  FakeDevice device(certs);

  // The IPv6 bracket is never closed, so the address must be refused when the proxy is made, not
  // at the first call.
  EXPECT_THROW(gw->NewDeviceProxy("https://[::1"), qx::Error);
  auto proxy = gw->NewDeviceProxy("https://127.0.0.1:" + std::to_string(device.port()) + "/device/api");
  EXPECT_EQ(proxy->metaCred->clienthost(), "127.0.0.1:" + std::to_string(device.port()));
  std::atomic<long> clock{0};  // seconds after kBase
  // Replaces the proxy's clock, so a deadline passes when the test moves the counter and no real
  // waiting is needed.
  proxy->metaCred->now = [&clock] { return kBase + std::chrono::seconds(clock.load()); };

  auto call = [&] {
    // A ClientContext serves a single call, so each call gets its own.
    grpc::ClientContext c;
    ld::GetUserConfigResponse reply;
    grpc::Status st = proxy->Config->GetUserConfig(&c, ld::GetUserConfigRequest(), &reply);
    EXPECT_TRUE(st.ok()) << st.error_message();
  };
  call();
  call();
  EXPECT_EQ(proxy->GetAuthToken(qx::Context::background()).Token, "tok-1");
  clock = 99;  // still before tok-1's deadline (+100 s)
  call();
  // 150 is past tok-1's 100, so the first call fetches tok-2. Its deadline is 200, so the second
  // call reuses it.
  clock = 150;  // past it
  call();
  call();
  EXPECT_EQ(proxy->GetAuthToken(qx::Context::background()).Token, "tok-2");
  // A token request under a cancelled context ends with the cancellation
  // status and keeps the old token.
  clock = 1000;
  // At 1000 tok-2 has run out too, so GetAuthToken can't answer from the stored token and has to
  // make a request under the cancelled context.
  qx::Context cancelled = qx::Context::background().with_cancel();
  cancelled.cancel();
  try {
    proxy->GetAuthToken(cancelled);
    ADD_FAILURE() << "a token under a cancelled context";
  } catch (const qor::sdk::StatusError& e) {
    EXPECT_EQ(e.status().error_code(), grpc::StatusCode::CANCELLED) << e.what();
    // rfind with position 0 tests for a prefix, leaving the description after it open.
    EXPECT_EQ(std::string(e.what()).rfind("rpc error: code = Canceled desc = ", 0), 0u) << e.what();
  }

  // Handlers write the lists on other threads. The lock is declared after device, so it is
  // released before the server shuts down.
  std::lock_guard lock(device.mu);
  // Two calls at 0 s, one at 99 s and two at 150 s. The direct GetAuthToken calls leave no entry
  // because they never reach GetUserConfig.
  EXPECT_EQ(device.tokensSeen, (std::vector<std::string>{"tok-1", "tok-1", "tok-1", "tok-2", "tok-2"}));
  // One request for each token. A third would mean that a token was not reused or that the
  // cancelled request still reached the device.
  ASSERT_EQ(device.tokenRequests.size(), 2u);
  const auto& req = device.tokenRequests.front();
  EXPECT_EQ(req.box_cert(), gwtest::readFile(certs / "ca.crt"));
  EXPECT_EQ(req.app_cert(), gwtest::readFile(certs / "app.crt"));
  EXPECT_TRUE(signatureVerifies(req.app_cert(), req.signature()));

  EXPECT_FALSE(proxy->Close().has_value());
  gw->Close();
}

// The two kinds take the two branches of signatureVerifies: RSA with PKCS #1 padding, and the
// one-shot verification without a digest.
INSTANTIATE_TEST_SUITE_P(AppKeys, DeviceProxyTest, ::testing::Values("rsa", "ed25519"));

}  // namespace
