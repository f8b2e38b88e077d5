// The one road to the platform's system API: a gRPC connection over mutual
// TLS on the platform's unix socket (or plaintext to QORAPP_API_GATEWAY_ADDRESS)
// with one client per system service on it, and the device path to the API of
// a user's end device.
//
// Everything here is synchronous and blocks the calling thread: run it from a
// coroutine through qx::blocking. Errors are thrown as qx::Error; RPC errors
// are the gRPC status of each call, unchanged.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/security/credentials.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <qx/context.hpp>
#include <qx/error.hpp>

#include "common/box.grpc.pb.h"
#include "common/end_device.grpc.pb.h"
#include "common/file_handler.grpc.pb.h"
#include "common/filetrans.grpc.pb.h"
#include "common/message.grpc.pb.h"
#include "common/peripheral_device.grpc.pb.h"
#include "common/security_context.grpc.pb.h"
#include "common/users.grpc.pb.h"
#include "localdevice/config.grpc.pb.h"
#include "localdevice/contacts.grpc.pb.h"
#include "localdevice/device.grpc.pb.h"
#include "localdevice/dialog.grpc.pb.h"
#include "localdevice/network.grpc.pb.h"
#include "localdevice/permission.grpc.pb.h"
#include "localdevice/photo.grpc.pb.h"
#include "localdevice/remote-control.grpc.pb.h"
#include "localdevice/remote-input-method.grpc.pb.h"
#include "sys/btrfs.grpc.pb.h"
#include "sys/dirmon.grpc.pb.h"
#include "sys/ingress.grpc.pb.h"
#include "sys/package_manager.grpc.pb.h"
#include "sys/tvos.grpc.pb.h"
#include "sys/version.grpc.pb.h"

namespace qor::sdk {

namespace apis_sys = cloud::morvith::apis::sys;
namespace apis_common = cloud::morvith::apis::common;
namespace apis_localdevice = cloud::morvith::apis::localdevice;

// Files and target that the platform lays out for the application.
inline constexpr std::string_view CAPath = "/qorapp/run/certs/box.crt";
inline constexpr std::string_view APPCertPath = "/qorapp/run/certs/app.crt";
inline constexpr std::string_view APPKeyPath = "/qorapp/run/certs/app.key";
inline constexpr std::string_view RuntimeSocketPath = "unix:///qorapp/run/sys/qor-apis.socket";
// Set (any value, even blank): plaintext to that gRPC target instead.
inline constexpr std::string_view GatewayAddressEnv = "QORAPP_API_GATEWAY_ADDRESS";

// How long a dial waits for a ready connection when the caller's context has
// no deadline: most callers pass none, and a missing platform API must not
// hang a request.
inline constexpr std::chrono::seconds DialWaitBound{10};

// The status every call gets once its connection is closed.
inline constexpr std::string_view ConnClosingText = "grpc: the client connection is closing";

// Client interfaces: the generated stub interface of each service (one
// method per RPC, taking a grpc::ClientContext for deadline, cancellation and
// metadata).
using BoxServiceClient = apis_common::BoxService::StubInterface;
using UserManagerClient = apis_common::UserManager::StubInterface;
using EndDeviceServiceClient = apis_common::EndDeviceService::StubInterface;
using PermissionManagerClient = apis_common::PermissionManager::StubInterface;
using PeripheralDeviceServiceClient = apis_common::PeripheralDeviceService::StubInterface;
using FileTransferServiceClient = apis_common::FileTransferService::StubInterface;
using MessageServiceClient = apis_common::MessageService::StubInterface;
using FileHandlerClient = apis_common::FileHandler::StubInterface;
using PackageManagerClient = apis_sys::PackageManager::StubInterface;
using AccessControlerServiceClient = apis_sys::AccessControlerService::StubInterface;
using BtrfsUtilClient = apis_sys::BtrfsUtil::StubInterface;
using DirMonitorClient = apis_sys::DirMonitor::StubInterface;
using TvOSClient = apis_sys::TvOS::StubInterface;
using VersionInfoServiceClient = apis_sys::VersionInfoService::StubInterface;
using UserConfigClient = apis_localdevice::UserConfig::StubInterface;
using DeviceServiceClient = apis_localdevice::DeviceService::StubInterface;
using DialogManagerClient = apis_localdevice::DialogManager::StubInterface;
using PhotoLibraryClient = apis_localdevice::PhotoLibrary::StubInterface;
using LocalNetworkManagerClient = apis_localdevice::NetworkManager::StubInterface;
using LocalPermissionManagerClient = apis_localdevice::PermissionManager::StubInterface;
using RimClient = apis_localdevice::Rim::StubInterface;
using RemoteControlClient = apis_localdevice::RemoteControl::StubInterface;
using ContactsManagerClient = apis_localdevice::ContactsManager::StubInterface;

// The transport credentials of the socket connection (mutual TLS).
using TransportCred = std::shared_ptr<grpc::ChannelCredentials>;

// One client connection with a Close: gRPC's C++ channel has none of its own
// (it lives while any stub holds it). Close ends every call in flight on the
// connection with CANCELLED (ConnClosingText), later calls fail the same way,
// and the channel is released with its last stub.
class ClientConn {
 public:
  struct State;
  // Dials target with creds (per-call credentials may be composed in),
  // without waiting for readiness.
  static std::shared_ptr<ClientConn> dial(const std::string& target, const TransportCred& creds);
  ~ClientConn();
  ClientConn(const ClientConn&) = delete;
  ClientConn& operator=(const ClientConn&) = delete;

  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }
  // nullopt on the first call; an error (ConnClosingText) on every later one.
  std::optional<qx::Error> Close();

 private:
  ClientConn(std::shared_ptr<State> state, std::shared_ptr<grpc::Channel> channel);
  std::shared_ptr<State> state_;
  std::shared_ptr<grpc::Channel> channel_;
};

// Mutual-TLS credentials from the CA file, the client key file and the client
// certificate file (in this order). The server's chain is verified against
// the CA file's certificates; no server name is checked. Throws the read or
// parse error of a file, "tls: private key does not match public key", or
// "credentials: failed to append certificates" for a CA file without one
// usable certificate.
TransportCred BuildClientCredOption(const std::string& caCrt, const std::string& appKey, const std::string& appCrt);

// Dials the platform API (QORAPP_API_GATEWAY_ADDRESS in plaintext when set,
// else RuntimeSocketPath with cred) and waits until the connection is ready.
// Failures on the way do not end the wait (gRPC reconnects with back-off): it
// ends only when ctx ends, or after DialWaitBound when ctx has no deadline of
// its own; then it throws the context's error ("context deadline exceeded" or
// "context canceled") and the half-made connection is closed.
std::shared_ptr<ClientConn> dialConn(const qx::Context& ctx, const TransportCred& cred);

class DeviceProxy;

// One open connection to the system API with the thirteen clients on it.
// Field names are the SDK's public ones ("Permisions", "AccessControler").
// The clients share conn and live as long as the gateway; whoever made the
// gateway ends it with Close.
class APIGateway {
 public:
  std::shared_ptr<ClientConn> conn;
  TransportCred cred;
  std::unique_ptr<BoxServiceClient> Box;
  std::unique_ptr<UserManagerClient> Users;
  std::unique_ptr<EndDeviceServiceClient> Devices;
  std::unique_ptr<PermissionManagerClient> Permisions;
  std::unique_ptr<PeripheralDeviceServiceClient> PeripheralDevice;
  std::unique_ptr<FileTransferServiceClient> FileTransfer;
  std::unique_ptr<PackageManagerClient> PkgManager;
  std::unique_ptr<AccessControlerServiceClient> AccessControler;
  std::unique_ptr<BtrfsUtilClient> Btrfs;
  std::unique_ptr<DirMonitorClient> DirMonitor;
  std::unique_ptr<MessageServiceClient> Message;
  std::unique_ptr<TvOSClient> TvOS;
  std::unique_ptr<VersionInfoServiceClient> Version;

  // Closes conn: calls in flight end with CANCELLED, later calls fail so.
  // A second Close reports an error and changes nothing.
  std::optional<qx::Error> Close();

  // The device path: a connection to the API that a user's end device serves
  // (apiurl's host and port), with per-call token credentials from that
  // device. Does not wait for the connection. Throws a URL parse error.
  std::unique_ptr<DeviceProxy> NewDeviceProxy(std::string_view apiurl) const;
};

// Reads the three certificate files, dials (bounded as dialConn says) and
// builds the clients; makes no call. ctx bounds only the wait for the
// connection.
std::unique_ptr<APIGateway> NewAPIGateway(const qx::Context& ctx);

// ----- device path ----------------------------------------------------------

struct AuthToken {
  std::string Token;
  std::chrono::system_clock::time_point Deadline;
};

// Per-call credentials of a device connection: each call carries the metadata
// "qor_dapi_auth_token", a token asked from the device once and kept until its
// deadline.
class metadataCredentials {
 public:
  metadataCredentials(std::string clienthost, TransportCred dialOpt);

  // The kept token while the clock is before its deadline, else a new one
  // (a connection of its own to clienthost, closed again). Two calls that find
  // no valid token may both ask for one.
  AuthToken getAuthToken(const qx::Context& ctx);
  // {"qor_dapi_auth_token": token}; throws getAuthToken's error.
  std::map<std::string, std::string> GetRequestMetadata(const qx::Context& ctx);
  // The token goes only over a secured connection.
  bool RequireTransportSecurity() const { return true; }

  const std::string& clienthost() const { return clienthost_; }
  // The clock the deadline is compared against (replaceable in tests).
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };

 private:
  std::mutex mu_;
  std::optional<AuthToken> authToken_;  // guarded by mu_
  std::string clienthost_;
  TransportCred dialOpts_;
};

// A connection to one end device's API with its ten clients.
class DeviceProxy {
 public:
  std::shared_ptr<ClientConn> conn;
  std::shared_ptr<metadataCredentials> metaCred;
  std::optional<AuthToken> authToken;  // never filled: tokens live in metaCred
  std::unique_ptr<UserConfigClient> Config;
  std::unique_ptr<DeviceServiceClient> Device;
  std::unique_ptr<DialogManagerClient> Dialog;
  std::unique_ptr<PhotoLibraryClient> PhotoLibrary;
  std::unique_ptr<LocalNetworkManagerClient> Network;
  std::unique_ptr<LocalPermissionManagerClient> Permission;
  std::unique_ptr<FileHandlerClient> FileHandler;
  std::unique_ptr<RimClient> Rim;
  std::unique_ptr<RemoteControlClient> RemoteControl;
  std::unique_ptr<ContactsManagerClient> Contact;

  AuthToken GetAuthToken(const qx::Context& ctx) { return metaCred->getAuthToken(ctx); }
  // Closes conn when one is set; no error otherwise.
  std::optional<qx::Error> Close();
};

// Asks the device on conn for a token (local-device PermissionManager
// RequestAuthToken). Throws the request-building error or the call's status
// as a StatusError.
AuthToken RequestAuthToken(const qx::Context& ctx, ClientConn& conn);

// The token request: the CA file, the client certificate file (both as read)
// and the signature of the certificate subject's serialNumber attribute with
// the client key (RSA: PKCS #1 v1.5 over the bytes themselves, no digest;
// Ed25519: plain). Reads CAPath, APPCertPath, APPKeyPath.
apis_localdevice::RequestAuthTokenRequest genRequestAuthTokenRequest();

// Key and certificate parsing of the device path, on PEM text. The key is an
// OpenSSL EVP_PKEY owned by the result.
struct PrivateKey {
  std::shared_ptr<void> pkey;  // EVP_PKEY*
  std::string type;            // "RSA" or "ED25519"
};
// First PEM block: "PRIVATE KEY" (PKCS #8, RSA or Ed25519; other kinds:
// "unsupported private key type <kind>"), "RSA PRIVATE KEY" (PKCS #1); any
// other block type: "Not support Private Key type: <type>"; no block:
// "cannot parse private key". Parse errors are thrown as they come.
PrivateKey privateKeyFromPEM(std::string_view pem);
// First PEM block as an X.509 certificate (X509*); no block: "cannot load pem cert".
std::shared_ptr<void> certFromPEM(std::string_view pem);

// An RPC's status as an error, in the runtime's text form
// ("rpc error: code = Canceled desc = ..."), keeping the status.
class StatusError : public qx::Error {
 public:
  explicit StatusError(const grpc::Status& status);
  const grpc::Status& status() const { return status_; }

 private:
  grpc::Status status_;
};
// The code's name in that text ("Canceled", "DeadlineExceeded", ...).
std::string statusCodeName(grpc::StatusCode code);

// Runs fn when ctx is cancelled (at once when it already is), until disarmed.
// Unlike a bare registration, disarming waits for an fn that is running on
// the cancelling thread, so fn may use objects that die after disarm().
class CancelHook {
 public:
  CancelHook(const qx::Context& ctx, std::function<void()> fn);
  ~CancelHook() { disarm(); }
  CancelHook(const CancelHook&) = delete;
  CancelHook& operator=(const CancelHook&) = delete;
  void disarm();

 private:
  struct Shared {
    std::mutex mu;
    std::function<void()> fn;  // guarded by mu
  };
  std::shared_ptr<Shared> shared_;
  qx::Context::Registration reg_;
};

// Binds a call to a context: the call's deadline is the context's, and a
// cancellation of the context cancels the call. Declare it after the
// grpc::ClientContext and keep it for the call.
class CallBinding {
 public:
  CallBinding(grpc::ClientContext& call, const qx::Context& ctx);

 private:
  std::optional<CancelHook> hook_;
};

}  // namespace qor::sdk
