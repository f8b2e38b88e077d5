// platform-sysapi: stands in for the platform's system API (gRPC) on the
// platform's unix socket with mutual TLS, and optionally on a plaintext
// address, for tests and for running the system on a developer machine.
// It also stands in for the app store's Android build service (HTTPS).
#include <sys/stat.h>
#include <unistd.h>

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "qx/context.hpp"
#include "qx/error.hpp"
#include "qx/http_client.hpp"
#include "qx/http_server.hpp"
#include "qx/multipart_form.hpp"
#include "qx/runtime.hpp"
#include "qx/tls_listener.hpp"
#include "schema_registry.h"
#include "sysapi.hpp"

namespace {

constexpr const char* kDefaultSocket = "/qorapp/run/sys/qor-apis.socket";
// 256 MiB, which is 268,435,456 bytes.
constexpr std::size_t kMaxPackage = 256u << 20;

const char* kUsage = R"(usage: platform-sysapi [options]

Serves the platform's system API (UserManager, EndDeviceService, PackageManager)
over gRPC.

  --socket PATH     unix socket with mutual TLS (default /qorapp/run/sys/qor-apis.socket;
                    "" for none)
  --ca FILE         CA certificate(s) the client certificates must chain to
  --cert FILE       server certificate (PEM)
  --key FILE        server key (PEM)
  --plain ADDR      also serve in plaintext on ADDR ("127.0.0.1:0" picks a port)
  --seed FILE       users, applications and end devices to start with (JSON)
  --calls FILE      append one JSON line per call received (method, metadata, request)
  --apk-build ADDR  also serve the app store's Android build service over HTTPS on ADDR
                    (with --cert and --key; "127.0.0.1:0" picks a port):
                    POST /api/trigger_latest_for_app (a multipart form, logged to --calls
                    as method "apk_build.trigger"), answered 201 {"ok":true} unless
                    POST /sim/apk-build/answer {"status":N,"body":TEXT} set another answer
  -h, --help

Once listening it prints one line to standard output:
  platform-sysapi: ready socket=PATH plain=HOST:PORT apk_build=HOST:PORT
)";

// Exits with 2 for a bad command line; main returns 1 when start-up fails.
[[noreturn]] void usage_error(const std::string& msg) {
  std::cerr << "platform-sysapi: " << msg << "\n" << kUsage;
  std::exit(2);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Removes a stale socket file (never anything that is not a socket).
void prepare_socket_path(const std::string& path) {
  std::filesystem::path p(path);
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  // lstat looks at the path itself: a symbolic link is refused as not being a socket, even if it
  // points to one. A leftover socket has to go because binding to an existing path fails.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) throw std::runtime_error(path + " exists and is not a socket");
    ::unlink(path.c_str());
  }
}

// Takes its arguments by value, so they live in the coroutine's frame for as long as it runs.
qx::awaitable<std::string> fetch(qx::Context ctx, std::string url) {
  qx::http::Client client;
  qx::http::ClientRequest req("GET", url);
  auto whole = qx::whole(ctx);
  auto resp = co_await client.request(std::move(whole), std::move(req));
  if (resp->status != 200) throw qx::Error("download " + url + ": " + resp->status_text());
  // The limit passed is one byte above the maximum, so a body of exactly kMaxPackage bytes fits,
  // and the check below refuses one that is a byte longer.
  std::string body = co_await resp->read_all(kMaxPackage + 1);
  if (body.size() > kMaxPackage) throw qx::Error("download " + url + ": package is too large");
  co_return body;
}

// Bridges Install, which runs synchronously on a gRPC thread, to the coroutine client: it blocks
// that thread until fetch ends, under a context of 120 seconds. Errors are thrown again with qx's
// text as what(), because Install puts what() into its status.
std::string download(const std::string& url) {
  qx::Context ctx = qx::Context::background().with_timeout(std::chrono::seconds(120));
  try {
    return qx::block_on_value(qx::Runtime::global().executor(), fetch(ctx, url));
  } catch (const std::exception& e) {
    throw std::runtime_error(qx::error_text(e));
  }
}

// The Android build service's stand-in: records each trigger and answers what the test set.
class ApkBuildService {
 public:
  explicit ApkBuildService(std::string calls_log) : calls_log_(std::move(calls_log)) {}

  // Routes a request by method and path. The two POST routes share status_ and body_: one sets the
  // answer, the other gives it.
  qx::awaitable<void> serve(qx::http::Request& req, qx::http::ResponseWriter& w) {
    // C++ does not allow co_await in a catch handler, so the error text is carried out and
    // answered after the try block.
    std::string failure;
    try {
      if (req.method == "POST" && req.path == "/api/trigger_latest_for_app") {
        co_await trigger(req, w);
      } else if (req.method == "POST" && req.path == "/sim/apk-build/answer") {
        auto j = nlohmann::json::parse(co_await req.read_body(1 << 20));
        {
          // The inner braces release mu_ before the next co_await. A std::mutex held across a
          // suspension could block other coroutines, or be unlocked on another thread.
          std::lock_guard lk(mu_);
          // A key left out goes back to its default and does not keep the earlier setting:
          // {"status":503} answers 503 with the body {"ok":true}.
          status_ = j.value("status", 201);
          body_ = j.value("body", std::string("{\"ok\":true}"));
        }
        co_await qx::http::write_all(w, 200, "application/json", "{\"ok\":true}");
      } else {
        co_await qx::http::not_found(req, w);
      }
    } catch (const std::exception& e) {
      failure = qx::error_text(e);
    }
    // Once the head is sent the status can no longer change, so the error is dropped.
    if (!failure.empty() && !w.head_sent()) co_await qx::http::write_text_error(w, 400, failure);
  }

 private:
  // Logs the form and then sends the configured answer. The log line is written first, so a client
  // that has its answer can already find the call in the file.
  qx::awaitable<void> trigger(qx::http::Request& req, qx::http::ResponseWriter& w) {
    qx::http::MultipartLimits limits;
    limits.max_body_bytes = 16u << 20;
    auto form = co_await qx::http::readMultipartForm(req, limits);
    nlohmann::ordered_json line;
    line["method"] = "apk_build.trigger";
    line["content_type"] = std::string(req.headers.get("Content-Type"));
    // An array and not an object, so that repeated field names and their order within the form's
    // values survive.
    nlohmann::ordered_json fields = nlohmann::ordered_json::array();
    for (const auto& [k, v] : form.values) fields.push_back({{"name", k}, {"value", v}});
    // Files are logged by size and SHA-256, which lets a test check the upload without its bytes
    // filling the log.
    for (const auto& f : form.files) {
      std::string data(f.size(), '\0');
      qx::http::FormFile::Cursor c(f);
      std::size_t got = 0;
      // A read may return less than asked for, so it repeats until the buffer is full or a read
      // gives 0. The size and the hash both use the count really read.
      while (got < data.size()) {
        std::size_t n = c.read(data.data() + got, data.size() - got);
        if (n == 0) break;
        got += n;
      }
      unsigned char md[EVP_MAX_MD_SIZE];
      unsigned int len = 0;
      EVP_Digest(data.data(), got, md, &len, EVP_sha256(), nullptr);
      std::string hex;
      for (unsigned i = 0; i < len; ++i) {
        static const char* digits = "0123456789abcdef";
        // High half first: byte 0x3f becomes "3" and then "f". The 32 bytes of SHA-256 give 64
        // digits.
        hex += digits[md[i] >> 4];
        hex += digits[md[i] & 15];
      }
      fields.push_back({{"name", f.field},
                        {"filename", f.filename},
                        {"content_type", f.content_type},
                        {"size", got},
                        {"sha256", hex}});
    }
    line["request"] = fields;
    int status;
    std::string body;
    {
      // The answer is copied under the lock, since another request may set a new one while this
      // reply is being sent. The same lock keeps the log lines of parallel triggers apart.
      std::lock_guard lk(mu_);
      status = status_;
      body = body_;
      std::fprintf(stderr, "platform-sysapi: apk_build.trigger -> %d\n", status);
      if (!calls_log_.empty()) {
        std::ofstream out(calls_log_, std::ios::app);
        out << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
      }
    }
    co_await qx::http::write_all(w, status, "application/json", body);
  }

  std::string calls_log_;
  std::mutex mu_;
  int status_ = 201;
  std::string body_ = "{\"ok\":true}";
};

}  // namespace

// Parses the options, blocks the stop signals, starts the listeners, prints the ready line and
// then sleeps in sigwait until told to stop.
int main(int argc, char** argv) {
  std::string socket = kDefaultSocket, ca, cert, key, plain, seed, calls, apk_build;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string flag = args[i], value;
    bool has_value = false;
    // Splits at the first equals sign, so "--seed=a=b" gives flag "--seed" and value "a=b".
    if (auto eq = flag.find('='); flag.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = flag.substr(eq + 1);
      flag = flag.substr(0, eq);
      has_value = true;
    }
    // Returns the value after the equals sign if there was one, else takes the next argument and
    // moves i past it, so the loop does not read that value as a flag. An empty value is accepted,
    // which is how --socket "" turns the socket off.
    auto need = [&]() -> std::string {
      if (has_value) return value;
      if (i + 1 >= args.size()) usage_error(flag + " needs a value");
      return args[++i];
    };
    if (flag == "-h" || flag == "--help") {
      std::cout << kUsage;
      return 0;
    } else if (flag == "--socket") {
      socket = need();
    } else if (flag == "--ca") {
      ca = need();
    } else if (flag == "--cert") {
      cert = need();
    } else if (flag == "--key") {
      key = need();
    } else if (flag == "--plain") {
      plain = need();
    } else if (flag == "--seed") {
      seed = need();
    } else if (flag == "--calls") {
      calls = need();
    } else if (flag == "--apk-build") {
      apk_build = need();
    } else {
      usage_error("unknown option: " + args[i]);
    }
  }
  if (!socket.empty() && (ca.empty() || cert.empty() || key.empty()))
    usage_error("the TLS socket needs --ca, --cert and --key");
  // The Android build service alone is not enough to start: the gRPC server needs an address of
  // its own.
  if (socket.empty() && plain.empty()) usage_error("nothing to serve: give --socket or --plain");
  if (!apk_build.empty() && (cert.empty() || key.empty())) usage_error("--apk-build needs --cert and --key");

  // Signals are taken by sigwait below; every thread made from here on
  // inherits the blocked mask.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  std::unique_ptr<sim::sysapi::Simulator> simulator;
  std::unique_ptr<grpc::Server> server;
  int plain_port = 0;
  std::string apk_build_addr;
  std::shared_ptr<qx::http::Server> apk_server;
  auto apk_service = std::make_shared<ApkBuildService>(calls);
  try {
    qor::sdk::startSchemas();
    sim::sysapi::State state;
    if (!seed.empty()) state = sim::sysapi::load_seed(read_file(seed));
    // The seed is loaded before any port opens, so the first call already sees it.
    simulator = std::make_unique<sim::sysapi::Simulator>(std::move(state), download, calls);

    grpc::ServerBuilder builder;
    if (!socket.empty()) {
      prepare_socket_path(socket);
      // A client without a certificate that chains to the --ca file fails the handshake and
      // reaches no handler.
      grpc::SslServerCredentialsOptions opts(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
      opts.pem_root_certs = read_file(ca);
      // The pair's order is the private key first, then the certificate.
      opts.pem_key_cert_pairs.push_back({read_file(key), read_file(cert)});
      builder.AddListeningPort("unix:" + socket, grpc::SslServerCredentials(opts));
    }
    // plain_port is filled in by BuildAndStart, so it holds the real port only after that call,
    // also when ADDR asked for port 0.
    if (!plain.empty()) builder.AddListeningPort(plain, grpc::InsecureServerCredentials(), &plain_port);
    builder.RegisterService(simulator->users());
    builder.RegisterService(simulator->devices());
    builder.RegisterService(simulator->packages());
    server = builder.BuildAndStart();
    // gRPC reports a failed start as a null pointer and writes the reason to its own log.
    if (!server) throw std::runtime_error("cannot listen (see the messages above)");
    if (!apk_build.empty()) {
      auto ex = qx::Runtime::global().executor();
      auto listener = qx::tls_listener(qx::listen(ex, apk_build), cert, key);
      // Cutting at the last colon keeps an IPv6 host whole: "[::1]:0" becomes "[::1]:" and the
      // port in use.
      apk_build_addr = apk_build.substr(0, apk_build.rfind(':')) + ":" + std::to_string(listener->port());
      apk_server = std::make_shared<qx::http::Server>(
          [apk_service](qx::http::Request& req, qx::http::ResponseWriter& w) { return apk_service->serve(req, w); });
      // Server and listener are passed as parameters, not captured: the lambda object is gone at
      // the end of this statement, while parameters are copied into the coroutine frame.
      qx::spawn(ex, [](std::shared_ptr<qx::http::Server> s, qx::ListenerPtr l) -> qx::awaitable<void> {
        try {
          co_await s->serve(l);
        } catch (const std::exception& e) {
          std::fprintf(stderr, "platform-sysapi: apk build service: %s\n", qx::error_text(e).c_str());
        }
      }(apk_server, listener), "apk-build");
    }
  } catch (const std::exception& e) {
    std::cerr << "platform-sysapi: " << e.what() << "\n";
    return 1;
  }

  std::string plain_addr;
  if (!plain.empty()) plain_addr = plain.substr(0, plain.rfind(':')) + ":" + std::to_string(plain_port);
  // Printed once the listeners are set up, so a script may wait for this line and then connect.
  std::printf("platform-sysapi: ready socket=%s plain=%s apk_build=%s\n", socket.c_str(), plain_addr.c_str(),
              apk_build_addr.c_str());
  // Output to a pipe is buffered in full, so without the flush a waiting parent would not see the
  // line.
  std::fflush(stdout);

  int sig = 0;
  sigwait(&sigs, &sig);
  std::fprintf(stderr, "platform-sysapi: signal %d, stopping\n", sig);
  // Calls still running (a download that hangs) are cut off after a short grace.
  auto stopped = std::async(std::launch::async, [&server] {
    server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  });
  stopped.wait_for(std::chrono::seconds(3));
  if (apk_server) apk_server->close();
  if (!socket.empty()) ::unlink(socket.c_str());
  // _exit runs no destructors and flushes no stdio buffers, hence the flush by hand. Returning
  // from main would wait in the destructor of the async future for a shutdown that may hang.
  std::fflush(nullptr);
  ::_exit(0);
}
