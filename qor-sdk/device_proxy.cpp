// The device path: a connection to the API of a user's end device, with
// per-call token credentials asked from that device.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <boost/url/parse.hpp>

#include "gateway.h"
#include "pem_util.h"

namespace qor::sdk {

namespace {

// Metadata key that carries the token on each call; gRPC requires such keys in lower case.
constexpr std::string_view kTokenKey = "qor_dapi_auth_token";

// gRPC's face of metadataCredentials: the runtime owns the plugin, the proxy
// keeps the credentials (and its token) shared with it.
class TokenPlugin final : public grpc::MetadataCredentialsPlugin {
 public:
  explicit TokenPlugin(std::shared_ptr<metadataCredentials> creds) : creds_(std::move(creds)) {}
  // Tells gRPC that GetMetadata may block, so it is run on a separate thread. It can dial the
  // device and wait for a token, which would stall gRPC's own threads.
  bool IsBlocking() const override { return true; }
  grpc::Status GetMetadata(grpc::string_ref, grpc::string_ref, const grpc::AuthContext&,
                           std::multimap<std::string, std::string>* metadata) override {
    try {
      // The runtime hands the plugin no call context: the token request gets
      // the dial bound of its own.
      qx::Context ctx = qx::Context::background().with_timeout(DialWaitBound);
      for (auto& [k, v] : creds_->GetRequestMetadata(ctx)) metadata->emplace(k, v);
      return grpc::Status::OK;
    } catch (const StatusError& e) {
      // Keeps the status the device gave for the token request, so the caller sees that code;
      // failures without a status become UNAVAILABLE.
      return e.status();
    } catch (const std::exception& e) {
      return grpc::Status(grpc::StatusCode::UNAVAILABLE, e.what());
    }
  }

 private:
  std::shared_ptr<metadataCredentials> creds_;
};

struct PKeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Signs in two passes: the first call has no buffer and yields the largest possible length, the
// second writes the signature. The final resize trims to the length really written. key.type picks
// the branch and has to agree with the key in pkey, as privateKeyFromPEM ensures.
std::string sign(const PrivateKey& key, std::string_view data) {
  auto* pkey = static_cast<EVP_PKEY*>(key.pkey.get());
  std::string sig;
  size_t len = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  if (key.type == "RSA") {
    // PKCS #1 v1.5 over the bytes themselves: no digest, no digest identifier.
    std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree> ctx(EVP_PKEY_CTX_new(pkey, nullptr));
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_sign(ctx.get(), nullptr, &len, in, data.size()) != 1)
      throw qx::Error(opensslErrorText("crypto/rsa: cannot sign"));
    sig.resize(len);
    // The padding takes at least 11 bytes, so a 2048-bit key (256 bytes) can sign at most 245
    // bytes of data.
    if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, in, data.size()) != 1)
      throw qx::Error(opensslErrorText("crypto/rsa: message too long for RSA key size"));
  } else {
    // Ed25519 does its own hashing, so the digest argument must be null and the data has to go in
    // as a whole through the one-shot call.
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &len, in, data.size()) != 1)
      throw qx::Error(opensslErrorText("ed25519: cannot sign"));
    sig.resize(len);
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, in, data.size()) != 1)
      throw qx::Error(opensslErrorText("ed25519: cannot sign"));
  }
  sig.resize(len);
  return sig;
}

// The text of the subject's serialNumber attribute (not the certificate's
// serial number); empty when the subject has none.
std::string subjectSerialNumber(X509* cert) {
  X509_NAME* name = X509_get_subject_name(cert);
  // The search starts after index -1, that is at the first entry, so the first serialNumber counts
  // if there are several. The name and its entries belong to the certificate and are not freed
  // here.
  int idx = X509_NAME_get_index_by_NID(name, NID_serialNumber, -1);
  if (idx < 0) return {};
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
  // Copied by length, as an ASN.1 string may contain zero bytes.
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<std::size_t>(ASN1_STRING_length(s)));
}

}  // namespace

// Accepts PKCS #8 and PKCS #1 blocks by their PEM label, and throws for other labels.
PrivateKey privateKeyFromPEM(std::string_view pem) {
  auto blocks = pemBlocks(pem, 1);
  if (blocks.empty()) throw qx::Error("cannot parse private key");
  const PemBlock& b = blocks.front();
  const auto* p = reinterpret_cast<const unsigned char*>(b.der.data());
  const long n = static_cast<long>(b.der.size());
  PKeyPtr key;
  if (b.type == "PRIVATE KEY") {
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, n);
    if (info != nullptr) {
      // The conversion builds a key of its own, so info is freed whether or not it worked.
      key.reset(EVP_PKCS82PKEY(info));
      PKCS8_PRIV_KEY_INFO_free(info);
    }
    if (!key) throw qx::Error(opensslErrorText("x509: failed to parse PKCS #8 private key"));
    // A PKCS #8 block can hold many kinds of key, but sign knows just these two. Without this
    // check an EC key would be labelled ED25519 further down.
    int id = EVP_PKEY_get_base_id(key.get());
    if (id != EVP_PKEY_RSA && id != EVP_PKEY_ED25519) {
      const char* kind = EVP_PKEY_get0_type_name(key.get());
      throw qx::Error("unsupported private key type " + std::string(kind != nullptr ? kind : OBJ_nid2sn(id)));
    }
  } else if (b.type == "RSA PRIVATE KEY") {
    key.reset(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, n));
    if (!key) throw qx::Error(opensslErrorText("x509: failed to parse PKCS #1 private key"));
  } else {
    throw qx::Error("Not support Private Key type: " + b.type);
  }
  PrivateKey out;
  out.type = EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA ? "RSA" : "ED25519";
  // Ownership moves to a shared pointer whose deleter still knows the OpenSSL type, so the key is
  // freed properly although the pointer is void.
  out.pkey = std::shared_ptr<void>(key.release(), [](void* k) { EVP_PKEY_free(static_cast<EVP_PKEY*>(k)); });
  return out;
}

// Uses the first block, so in a file with a chain the certificate placed first counts. Users of
// the result cast it back to X509.
std::shared_ptr<void> certFromPEM(std::string_view pem) {
  auto blocks = pemBlocks(pem, 1);
  if (blocks.empty()) throw qx::Error("cannot load pem cert");
  const auto* p = reinterpret_cast<const unsigned char*>(blocks.front().der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(blocks.front().der.size()));
  if (cert == nullptr) throw qx::Error(opensslErrorText("x509: malformed certificate"));
  return std::shared_ptr<void>(cert, [](void* c) { X509_free(static_cast<X509*>(c)); });
}

// Shows the device that the app holds its private key, by signing the serialNumber text from its
// own certificate's subject. The files are read on each call, so replaced certificates take effect
// with the next token request.
apis_localdevice::RequestAuthTokenRequest genRequestAuthTokenRequest() {
  std::string ca = readFileText(std::string(CAPath));
  std::string cert = readFileText(std::string(APPCertPath));
  std::string keyText = readFileText(std::string(APPKeyPath));
  auto x509 = certFromPEM(cert);
  PrivateKey key = privateKeyFromPEM(keyText);
  std::string signature = sign(key, subjectSerialNumber(static_cast<X509*>(x509.get())));
  apis_localdevice::RequestAuthTokenRequest req;
  req.set_box_cert(ca);
  req.set_app_cert(cert);
  req.set_signature(signature);
  return req;
}

// Asks for a token over the given connection and blocks until the reply. A failed call throws
// StatusError, which TokenPlugin turns back into the same gRPC status.
AuthToken RequestAuthToken(const qx::Context& ctx, ClientConn& conn) {
  auto req = genRequestAuthTokenRequest();
  auto stub = apis_localdevice::PermissionManager::NewStub(conn.channel());
  grpc::ClientContext call;
  // Declared after call, so it is destroyed while call still exists.
  CallBinding bound(call, ctx);
  apis_localdevice::RequestAuthTokenResponse reply;
  grpc::Status status = stub->RequestAuthToken(&call, req, &reply);
  if (!status.ok()) throw StatusError(status);
  AuthToken token;
  token.Token = reply.token();
  // The deadline arrives as seconds and nanoseconds since the Unix epoch: 100 and 500000000 mean
  // 100.5 seconds. The cast drops what is finer than the system clock's tick.
  token.Deadline = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(reply.deadline().seconds()) +
                                                                      std::chrono::nanoseconds(reply.deadline().nanos())));
  return token;
}

metadataCredentials::metadataCredentials(std::string clienthost, TransportCred dialOpt)
    : clienthost_(std::move(clienthost)), dialOpts_(std::move(dialOpt)) {}

// Returns the cached token while it is valid, else fetches a new one over a short-lived
// connection. A failed fetch throws and leaves the cache as it was.
AuthToken metadataCredentials::getAuthToken(const qx::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    // At the exact deadline the token already counts as expired.
    if (authToken_ && now() < authToken_->Deadline) return *authToken_;
  }
  // The token request's own connection carries no per-call credentials.
  auto conn = ClientConn::dial(clienthost_, dialOpts_);
  // Closes the connection when the token request throws, too.
  struct Closer {
    ClientConn& c;
    ~Closer() { c.Close(); }
  } closer{*conn};
  AuthToken token = RequestAuthToken(ctx, *conn);
  // The lock is not held during the network call. Callers that find the token expired at the same
  // time may each fetch one; the last one stored stays, and each caller uses its own.
  std::lock_guard lock(mu_);
  authToken_ = token;
  return token;
}

std::map<std::string, std::string> metadataCredentials::GetRequestMetadata(const qx::Context& ctx) {
  AuthToken token = getAuthToken(ctx);
  return {{std::string(kTokenKey), token.Token}};
}

// Builds two ways to the same host: metaCred dials with the plain channel credentials for tokens,
// while conn adds the token plugin on top for the API calls.
std::unique_ptr<DeviceProxy> APIGateway::NewDeviceProxy(std::string_view apiurl) const {
  auto parsed = boost::urls::parse_uri_reference(apiurl);
  if (!parsed) throw qx::Error("parse \"" + std::string(apiurl) + "\": " + parsed.error().message());
  std::string host(parsed->encoded_host_and_port());

  auto proxy = std::make_unique<DeviceProxy>();
  proxy->metaCred = std::make_shared<metadataCredentials>(host, cred);
  // gRPC owns the plugin, but metaCred is shared, so the proxy and the plugin use one cached
  // token.
  auto callCreds = grpc::MetadataCredentialsFromPlugin(std::make_unique<TokenPlugin>(proxy->metaCred));
  auto creds = grpc::CompositeChannelCredentials(cred, callCreds);
  // A null result means that gRPC would not combine the two, since call credentials need a secure
  // channel.
  if (!creds) throw qx::Error("credentials: cannot compose the device credentials");
  proxy->conn = ClientConn::dial(host, creds);
  // The stubs share this one channel, so calls through any of them carry the token and Close ends
  // them together.
  const auto& ch = proxy->conn->channel();
  proxy->Config = apis_localdevice::UserConfig::NewStub(ch);
  proxy->Device = apis_localdevice::DeviceService::NewStub(ch);
  proxy->Dialog = apis_localdevice::DialogManager::NewStub(ch);
  proxy->PhotoLibrary = apis_localdevice::PhotoLibrary::NewStub(ch);
  proxy->Network = apis_localdevice::NetworkManager::NewStub(ch);
  proxy->Permission = apis_localdevice::PermissionManager::NewStub(ch);
  proxy->FileHandler = apis_common::FileHandler::NewStub(ch);
  proxy->Rim = apis_localdevice::Rim::NewStub(ch);
  proxy->RemoteControl = apis_localdevice::RemoteControl::NewStub(ch);
  proxy->Contact = apis_localdevice::ContactsManager::NewStub(ch);
  return proxy;
}

// Without a connection there is nothing to close, which counts as success. conn stays set
// afterwards, so a second Close goes to the same connection again.
std::optional<qx::Error> DeviceProxy::Close() {
  if (!conn) return std::nullopt;
  return conn->Close();
}

}  // namespace qor::sdk
