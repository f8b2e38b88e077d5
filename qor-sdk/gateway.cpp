/*
 * Opens gRPC connections to the system API and builds the gateway object that carries its clients.
 * NewAPIGateway turns the certificate files into TLS credentials, dialConn picks the target and
 * blocks until the channel is ready or the context ends, and the stubs are then made on that one
 * channel. Each channel dialled here carries an interceptor that records its calls in a State
 * shared with the ClientConn, which is how Close reaches calls in flight and ends later ones.
 * CancelHook ties a context's cancellation to the dial wait and to single calls.
 */
#include "gateway.h"

#include <grpc/grpc.h>
#include <grpc/support/time.h>
#include <grpcpp/alarm.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/support/client_interceptor.h>

#include <cstdlib>
#include <set>
#include <vector>

#include "pem_util.h"

namespace qor::sdk {

// ----- errors ------------------------------------------------------------------

std::string statusCodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "Canceled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    // A value outside the list keeps its number: 17 gives "Code(17)".
    default: return "Code(" + std::to_string(static_cast<int>(code)) + ")";
  }
}

StatusError::StatusError(const grpc::Status& status)
    : qx::Error("rpc error: code = " + statusCodeName(status.error_code()) + " desc = " + status.error_message()),
      status_(status) {}

CancelHook::CancelHook(const qx::Context& ctx, std::function<void()> fn) : shared_(std::make_shared<Shared>()) {
  // fn must be in place before the registration, because an already cancelled context runs the
  // callback at once. The callback holds Shared itself, not this, so its mutex outlives the hook
  // if it runs late.
  shared_->fn = std::move(fn);
  reg_ = ctx.on_cancel([shared = shared_] {
    // The lock is held while fn runs; that is what makes disarm wait for it. So fn must not disarm
    // its own hook.
    std::lock_guard lock(shared->mu);
    if (shared->fn) shared->fn();
  });
}

void CancelHook::disarm() {
  // Dropping the registration comes first, then the lock waits out a running fn, and clearing fn
  // turns a callback that arrives later into a no-op. Calling this twice is harmless, and the
  // destructor relies on that.
  reg_.reset();
  std::lock_guard lock(shared_->mu);
  shared_->fn = nullptr;
}

CallBinding::CallBinding(grpc::ClientContext& call, const qx::Context& ctx) {
  if (auto d = ctx.deadline()) {
    // Time points of the two clocks cannot be mixed, so the time left is carried over: 3 s left
    // becomes system now plus 3 s. A deadline already past gives a negative value and the call
    // expires at once.
    auto left = *d - qx::Context::Clock::now();
    call.set_deadline(std::chrono::system_clock::now() +
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
  }
  grpc::ClientContext* c = &call;
  // The hook keeps a bare pointer to the call's context. Destroying the binding disarms the hook,
  // so it has to go before the context does.
  hook_.emplace(ctx, [c] { c->TryCancel(); });
}

// ----- ClientConn ------------------------------------------------------------------

// Calls in flight on one connection. The interceptor holds a reference of its
// call from its first step until the call's context is destroyed, so Close can
// cancel it safely from any thread.
struct ClientConn::State {
  // Guards both fields below. A pointer stays in calls only while its CloseGuard holds a
  // reference, and closed never goes back to false.
  std::mutex mu;
  bool closed = false;
  std::set<grpc_call*> calls;
};

namespace {

void cancelClosing(grpc_call* call) {
  // The text is a literal: it outlives the call whether or not it is copied.
  grpc_call_cancel_with_status(call, GRPC_STATUS_CANCELLED, ConnClosingText.data(), nullptr);
}

class CloseGuard final : public grpc::experimental::Interceptor {
 public:
  CloseGuard(std::shared_ptr<ClientConn::State> state, grpc::experimental::ClientRpcInfo* info)
      : state_(std::move(state)), info_(info) {}
  ~CloseGuard() override {
    if (call_ == nullptr) return;
    {
      // Erase before giving up the reference: in the other order Close could cancel a call that is
      // already freed.
      std::lock_guard lock(state_->mu);
      state_->calls.erase(call_);
    }
    grpc_call_unref(call_);
  }

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    // The call object is attached to its context only after the interceptors
    // were made: take it at the first step.
    if (!seen_) {
      seen_ = true;
      grpc_call* call = info_->client_context()->c_call();
      if (call != nullptr) {
        std::lock_guard lock(state_->mu);
        // Testing closed and inserting happen under one lock, so a call is either in the set when
        // Close walks it or sees closed here. A call cancelled here is not recorded and call_
        // stays null, so the destructor has nothing to undo.
        if (state_->closed) {
          cancelClosing(call);
        } else {
          grpc_call_ref(call);
          call_ = call;
          state_->calls.insert(call);
        }
      }
    }
    // A cancelled call proceeds too; it then finishes with its CANCELLED status in the usual way.
    methods->Proceed();
  }

 private:
  std::shared_ptr<ClientConn::State> state_;
  grpc::experimental::ClientRpcInfo* info_;
  bool seen_ = false;
  grpc_call* call_ = nullptr;
};

class CloseGuardFactory final : public grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  explicit CloseGuardFactory(std::shared_ptr<ClientConn::State> state) : state_(std::move(state)) {}
  grpc::experimental::Interceptor* CreateClientInterceptor(grpc::experimental::ClientRpcInfo* info) override {
    // gRPC takes ownership and deletes the guard along with the call's context.
    return new CloseGuard(state_, info);
  }

 private:
  std::shared_ptr<ClientConn::State> state_;
};

}  // namespace

ClientConn::ClientConn(std::shared_ptr<State> state, std::shared_ptr<grpc::Channel> channel)
    : state_(std::move(state)), channel_(std::move(channel)) {}

// Destruction does not cancel anything: stubs keep the channel alive, and only Close ends their
// calls.
ClientConn::~ClientConn() = default;

std::shared_ptr<ClientConn> ClientConn::dial(const std::string& target, const TransportCred& creds) {
  auto state = std::make_shared<State>();
  std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>> guards;
  guards.push_back(std::make_unique<CloseGuardFactory>(state));
  auto channel =
      grpc::experimental::CreateCustomChannelWithInterceptors(target, creds, grpc::ChannelArguments(), std::move(guards));
  // The constructor is private, so make_shared cannot be used. The factory took its copy of state
  // above, before this move.
  return std::shared_ptr<ClientConn>(new ClientConn(std::move(state), std::move(channel)));
}

std::optional<qx::Error> ClientConn::Close() {
  std::lock_guard lock(state_->mu);
  if (state_->closed) return qx::Error(std::string(ConnClosingText));
  // Set under the same lock as the walk below. Close does not wait for the calls to finish, and
  // each guard removes its own entry later.
  state_->closed = true;
  for (grpc_call* call : state_->calls) cancelClosing(call);
  return std::nullopt;
}

// ----- credentials --------------------------------------------------------------

TransportCred BuildClientCredOption(const std::string& caCrt, const std::string& appKey, const std::string& appCrt) {
  // The parameter order changes here: certificate first, then key.
  KeyPairPEM pair = loadX509KeyPair(appCrt, appKey);

  std::string caText = readFileText(caCrt);
  std::string roots;
  for (const PemBlock& block : pemBlocks(caText)) {
    // Other block types and certificates that do not parse are skipped: a file with a key, a
    // broken certificate and a good one yields one root.
    if (block.type != "CERTIFICATE") continue;
    auto cert = parseCertificateDER(block.der);
    if (!cert) continue;
    roots += certificatePEM(cert.get());
  }
  if (roots.empty()) throw qx::Error("credentials: failed to append certificates");

  using namespace grpc::experimental;
  std::vector<IdentityKeyCertPair> identity{{pair.key, pair.chain}};
  auto provider = std::make_shared<StaticDataCertificateProvider>(roots, identity);
  TlsChannelCredentialsOptions options;
  options.set_certificate_provider(provider);
  // The provider only offers its material; these two calls make the credentials use it, the roots
  // to check the server and the key pair to identify this client.
  options.watch_root_certs();
  options.watch_identity_key_cert_pairs();
  options.set_verify_server_certs(true);
  // The chain to the CA file's certificates is the check; no server name is
  // set (a unix-socket target names no server).
  options.set_certificate_verifier(std::make_shared<NoOpCertificateVerifier>());
  options.set_check_call_host(false);
  auto creds = TlsCredentials(options);
  if (!creds) throw qx::Error("credentials: cannot make TLS credentials");
  return creds;
}

// ----- dial ------------------------------------------------------------------------

namespace {

gpr_timespec monotonicDeadline(qx::Context::Clock::time_point d) {
  auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(d - qx::Context::Clock::now());
  // A past deadline counts as zero time left, so the alarm fires at once; 2.5 s ahead becomes
  // monotonic now plus 2,500,000,000 ns.
  if (left.count() < 0) left = std::chrono::nanoseconds(0);
  return gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC), gpr_time_from_nanos(left.count(), GPR_TIMESPAN));
}

// Waits until the connection is ready or ctx ends (ctx has a deadline); on
// failure the connection is closed and released. State changes arrive on a
// completion queue; an alarm on the same queue is the deadline and, cancelled
// from ctx's cancellation, the wake-up.
bool waitReady(std::shared_ptr<ClientConn>& conn, const qx::Context& ctx) {
  enum Tag : std::uintptr_t { kWatch = 1, kAlarm = 2 };
  grpc::CompletionQueue cq;
  grpc::Alarm alarm;
  const auto deadline = *ctx.deadline();
  alarm.Set(&cq, monotonicDeadline(deadline), reinterpret_cast<void*>(kAlarm));
  // Cancelling the alarm delivers its tag early. The loop treats kAlarm alike whether it expired
  // or was cancelled.
  CancelHook wake(ctx, [&alarm] { alarm.Cancel(); });

  // Refers into conn, so it must not be used after the reset below.
  grpc::Channel& channel = *conn->channel();
  bool ready = false, alarmDone = false, watchPending = false, watchExpired = false;
  // Passing true also asks an idle channel to start connecting.
  grpc_connectivity_state state = channel.GetState(true);
  while (!alarmDone) {
    if (state == GRPC_CHANNEL_READY) {
      ready = true;
      break;
    }
    // At most one watch is pending. After an expired watch a new one would end at once and spin
    // the loop, and a shut-down channel never changes again, so in both cases only the alarm is
    // awaited.
    if (!watchPending && !watchExpired && state != GRPC_CHANNEL_SHUTDOWN) {
      // The watch compares against the state last read, so a change between that read and this
      // call still produces an event.
      channel.NotifyOnStateChange(state, monotonicDeadline(deadline), &cq, reinterpret_cast<void*>(kWatch));
      watchPending = true;
    }
    void* tag = nullptr;
    bool ok = false;
    if (!cq.Next(&tag, &ok)) break;
    if (reinterpret_cast<std::uintptr_t>(tag) == kAlarm) {
      alarmDone = true;
    } else {
      // ok false: the watch's deadline passed; the alarm follows.
      watchPending = false;
      watchExpired = !ok;
      state = channel.GetState(true);
    }
  }
  // Disarm first, so that no other thread touches the alarm from here on. The cancel then brings
  // its tag forward when the wait ended early.
  wake.disarm();
  alarm.Cancel();
  if (!ready) {
    // Releasing the channel shuts it down, which ends a pending watch now
    // rather than at its deadline.
    conn->Close();
    conn.reset();
  }
  void* tag = nullptr;
  bool ok = false;
  // Each started operation returns its tag exactly once, and all must be collected before the
  // queue is shut down. After success only the alarm can be outstanding, since READY is seen only
  // once the watch has been consumed.
  while (!alarmDone || watchPending) {
    if (!cq.Next(&tag, &ok)) break;
    if (reinterpret_cast<std::uintptr_t>(tag) == kAlarm)
      alarmDone = true;
    else
      watchPending = false;
  }
  cq.Shutdown();
  // gRPC requires a queue to be drained until Next returns false before it is destroyed.
  while (cq.Next(&tag, &ok)) {
  }
  return ready;
}

}  // namespace

std::shared_ptr<ClientConn> dialConn(const qx::Context& ctx, const TransportCred& cred) {
  // The wait stays bounded by the caller's context; without a deadline of
  // its own, by ours.
  qx::Context bounded = ctx.with_timeout_if_none(DialWaitBound);

  std::string target;
  TransportCred creds;
  // An empty value counts as unset and leads to the socket; in this branch cred is not used.
  if (const char* addr = std::getenv(std::string(GatewayAddressEnv).c_str()); addr != nullptr && addr[0] != '\0') {
    target = addr;  // as given, not trimmed
    creds = grpc::InsecureChannelCredentials();
  } else {
    target = std::string(RuntimeSocketPath);
    creds = cred;
  }
  auto conn = ClientConn::dial(target, creds);
  // waitReady dereferences the deadline, which bounded is sure to have. On failure it has already
  // closed and reset conn.
  if (!waitReady(conn, bounded)) {
    if (bounded.done()) throw bounded.err();
    throw qx::Error(qx::kDeadlineExceeded);  // the alarm's clock ran a little ahead
  }
  return conn;
}

// ----- gateway ------------------------------------------------------------------

std::unique_ptr<APIGateway> NewAPIGateway(const qx::Context& ctx) {
  // The files are read before dialling, so a bad file throws without any connection being opened.
  TransportCred cred = BuildClientCredOption(std::string(CAPath), std::string(APPKeyPath), std::string(APPCertPath));
  std::shared_ptr<ClientConn> conn = dialConn(ctx, cred);
  // All the stubs share this channel, so closing conn ends the calls of every client.
  const auto& ch = conn->channel();
  auto gw = std::make_unique<APIGateway>();
  gw->conn = conn;
  gw->cred = cred;
  gw->Box = apis_common::BoxService::NewStub(ch);
  gw->Users = apis_common::UserManager::NewStub(ch);
  gw->Devices = apis_common::EndDeviceService::NewStub(ch);
  gw->Permisions = apis_common::PermissionManager::NewStub(ch);
  gw->PeripheralDevice = apis_common::PeripheralDeviceService::NewStub(ch);
  gw->FileTransfer = apis_common::FileTransferService::NewStub(ch);
  gw->PkgManager = apis_sys::PackageManager::NewStub(ch);
  gw->AccessControler = apis_sys::AccessControlerService::NewStub(ch);
  gw->Btrfs = apis_sys::BtrfsUtil::NewStub(ch);
  gw->DirMonitor = apis_sys::DirMonitor::NewStub(ch);
  gw->Message = apis_common::MessageService::NewStub(ch);
  gw->TvOS = apis_sys::TvOS::NewStub(ch);
  gw->Version = apis_sys::VersionInfoService::NewStub(ch);
  return gw;
}

std::optional<qx::Error> APIGateway::Close() {
  // A gateway without a connection answers like one already closed.
  if (!conn) return qx::Error(std::string(ConnClosingText));
  return conn->Close();
}

}  // namespace qor::sdk
