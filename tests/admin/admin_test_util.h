// Test fixtures: a fake core service on a unix socket and the admin HTTP mode
// running in-process on a loopback port, with a real HTTP client.
#pragma once

#include "admin_ui_tree.h"
#include "api/startup.h"
#include "page/ui_assets.h"

#include <qx/http_client.hpp>
#include <qx/http_files.hpp>
#include <qx/http_server.hpp>
#include <nlohmann/json.hpp>
#include <qx/json.hpp>
#include <qx/runtime.hpp>
#include <qx/stream.hpp>
#include <qx/text.hpp>

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qx::admin::testing {

// Runs the admin's HTTP mode inside the test process, against a scripted core, and sends it real
// requests over loopback. A test starts a FakeCore, gives its address to AdminUnderTest, waits for
// address() and calls request(); seen() then tells what reached the core. The servers and the
// client are coroutines on the global runtime's executor, while the test's thread blocks for their
// results. Recorded requests cross between the two under a mutex, and the admin's address and
// final error through futures.
inline qx::Executor ex() { return qx::Runtime::global().executor(); }

// A fresh directory under the test's temporary directory.
inline std::string tempDir(const std::string& name) {
  static int counter = 0;
  auto base = std::filesystem::temp_directory_path() /
              ("qx-admin-test-" + std::to_string(::getpid()) + "-" + name + "-" + std::to_string(++counter));
  // Process ids are reused, so a directory left by an earlier run may have the same name; it is
  // emptied first.
  std::filesystem::remove_all(base);
  std::filesystem::create_directories(base);
  return base.string();
}

inline std::shared_ptr<qx::http::FileTree> embeddedTree() {
  std::vector<std::pair<std::string, std::string>> files;
  const auto* table = qx::admin::ui_embed::files();
  for (std::size_t i = 0; i < qx::admin::ui_embed::fileCount(); ++i) {
    // Built from pointer and size, so binary assets with zero bytes are copied whole.
    files.emplace_back(std::string("ui/") + table[i].path,
                       std::string(reinterpret_cast<const char*>(table[i].data), table[i].size));
  }
  // A constant modification time keeps anything derived from it the same from run to run.
  return qx::http::memory_tree(std::move(files), std::chrono::system_clock::time_point{});
}

// What the fake core received.
struct seenRequest {
  std::string method;
  std::string target;
  std::string path;
  std::string rawQuery;
  qx::http::Headers headers;
  std::string host;
  std::string body;
};

// Answers in a fixed order: a reply set for the path, then the two built-in routes, then an echo
// of the request. A canned reply therefore also replaces a built-in route.
class FakeCore {
 public:
  explicit FakeCore(std::string socketPath) : socketPath_(std::move(socketPath)) {}
  ~FakeCore() { stop(); }

  void setReply(const std::string& path, int status, std::string body,
                std::string contentType = "application/json") {
    std::lock_guard lock(mu_);
    // Keyed by the path without its query, so one reply serves all queries; setting it again
    // replaces the earlier one.
    replies_[path] = reply{status, std::move(body), std::move(contentType)};
  }

  void start() {
    // The socket is listening before start() returns, so a client may connect at once, even if the
    // serving coroutine has not run yet.
    listener_ = qx::listen(ex(), "unix:" + socketPath_);
    server_ = std::make_shared<qx::http::Server>(
        [this](qx::http::Request& req, qx::http::ResponseWriter& w) { return handle(req, w); });
    qx::spawn(ex(), serve(server_, listener_), "fake core");
  }

  void stop() {
    // May run twice, by hand and from the destructor: the second time server_ is null, and
    // removing a missing socket only sets ec.
    if (server_) server_->close();
    server_.reset();
    std::error_code ec;
    std::filesystem::remove(socketPath_, ec);
  }

  std::vector<seenRequest> seen() const {
    // Returns a copy, so a test can walk through it while more requests arrive.
    std::lock_guard lock(mu_);
    return seen_;
  }
  void clearSeen() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }

  // The streaming route waits for this before its second piece.
  qx::Event streamGate;

 private:
  struct reply {
    int status = 200;
    std::string body;
    std::string contentType;
  };

  // Holds its own pointers to the server and the listener, so stop() dropping server_ does not
  // destroy them under a running serve.
  static qx::awaitable<void> serve(std::shared_ptr<qx::http::Server> server, qx::ListenerPtr l) {
    try {
      co_await server->serve(l);
    } catch (const std::exception&) {
    }
  }

  qx::awaitable<void> handle(qx::http::Request& req, qx::http::ResponseWriter& w) {
    seenRequest s{req.method, req.target, req.path, req.raw_query, req.headers, req.host, {}};
    // After an upgrade request the connection carries another protocol, so its bytes are left for
    // the hijacked stream and the recorded body stays empty.
    if (!qx::http::header_has_token(req.headers, "Connection", "upgrade")) s.body = co_await req.read_body(SIZE_MAX);
    std::optional<reply> canned;
    {
      // The lock covers only this block: a coroutine may resume on another thread after co_await,
      // and a std::mutex must be unlocked by the thread that locked it. Hence the reply is copied
      // out.
      std::lock_guard lock(mu_);
      // Recorded before any reply is written, so a client that has its answer finds its request in
      // seen().
      seen_.push_back(s);
      auto it = replies_.find(req.path);
      if (it != replies_.end()) canned = it->second;
    }
    if (canned) {
      w.header().set("Content-Type", canned->contentType);
      w.header().set("X-Core", "canned");
      w.write_header(canned->status);
      co_await w.write(canned->body);
      co_return;
    }
    if (req.path == "/api/stream") {
      w.header().set("Content-Type", "text/plain");
      co_await w.write("chunk-1\n");
      // Sends the first piece on its own while the gate is closed, so a test can see whether it
      // gets through before the reply is complete.
      co_await w.flush();
      co_await streamGate.wait();
      co_await w.write("chunk-2\n");
      co_return;
    }
    if (req.path == "/api/instances/demo/exec-stream" &&
        qx::http::header_has_token(req.headers, "Connection", "upgrade")) {
      auto hj = co_await w.hijack();
      co_await hj.stream->write_all(
          "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: yamux\r\n\r\n");
      // Bytes that arrived together with the request head were already read from the stream; they
      // are echoed first or they would be lost.
      std::string pending = hj.leftover;
      char buf[4096];
      while (true) {
        if (!pending.empty()) {
          // The prefix goes on each piece as read, not on each message: "ab" comes back as
          // "echo:ab", but as "echo:aecho:b" if it arrives in two reads.
          co_await hj.stream->write_all("echo:" + pending);
          pending.clear();
        }
        std::size_t n = co_await hj.stream->read_some(buf, sizeof buf);
        if (n == 0) break;
        pending.assign(buf, n);
      }
      hj.stream->close();
      co_return;
    }
    // Echo of what arrived, so a test can compare it with what it sent.
    qx::Json echo = qx::Json::object();
    echo["method"] = req.method;
    echo["target"] = req.target;
    echo["host"] = req.host;
    echo["body"] = s.body;
    w.header().set("Content-Type", "application/json");
    w.header().set("X-Core", "echo");
    co_await w.write(qx::json_compact(echo));
  }

  std::string socketPath_;
  qx::ListenerPtr listener_;
  std::shared_ptr<qx::http::Server> server_;
  mutable std::mutex mu_;
  std::map<std::string, reply> replies_;
  std::vector<seenRequest> seen_;
};

struct httpReply {
  int status = 0;
  qx::http::Headers headers;
  std::string body;
};

// One request to a loopback address with our client.
inline httpReply request(const std::string& addr, std::string method, const std::string& target,
                         qx::http::Headers headers = {}, std::string body = "") {
  // The values are parameters and not captures, so the coroutine's own frame holds them across its
  // suspensions.
  return qx::block_on_value(ex(), [](std::string addr, std::string method, std::string target,
                                     qx::http::Headers headers, std::string body) -> qx::awaitable<httpReply> {
    qx::http::Client client;
    qx::http::ClientRequest req;
    req.method = std::move(method);
    req.url = "http://" + addr + target;
    req.headers = std::move(headers);
    req.body = std::move(body);
    // Bounds the request, so an admin that never answers cannot hang the test.
    auto ctx = qx::Context::background().with_timeout(std::chrono::seconds(30));
    auto reply = co_await client.request(qx::whole(ctx), std::move(req));
    httpReply out;
    out.status = reply->status;
    out.headers = reply->headers;
    out.body = co_await reply->read_all(SIZE_MAX);
    co_return out;
  }(addr, std::move(method), target, std::move(headers), std::move(body)));
}

// The admin HTTP mode in-process against a fake core socket.
class AdminUnderTest {
 public:
  struct Options {
    std::string coreAddr;
    std::chrono::milliseconds probeBudget{std::chrono::seconds(5)};
  };

  explicit AdminUnderTest(Options options) {
    // The variables set below belong to the whole process and stay set afterwards, so keep only
    // one of these objects alive at a time. They must be in place before run() is spawned.
    dir_ = tempDir("admin");
    ::setenv("QUENLIX_HUX_BACKEND_ADDR", options.coreAddr.c_str(), 1);
    ::setenv("QUENLIX_HUX_DISABLE_RESTORE", "1", 1);
    ::setenv("QUENLIX_HUX_STATE_DIR", (dir_ + "/instances").c_str(), 1);
    ::setenv("QUENLIX_HUX_BUILD_SESSION_DIR", (dir_ + "/build-sessions").c_str(), 1);
    // The SSH readiness file stays in the test's directory; the fake core runs no instance to probe.
    ::setenv("QUENLIX_HUX_SSH_SERVICE_RUNTIME_PATH", (dir_ + "/ssh-service-runtime.json").c_str(), 1);
    ::setenv("QUENLIX_HUX_DISABLE_SSH_RUNTIME_REFRESH", "1", 1);
    qx::admin::InitUIAssets(embeddedTree());
    stop_ = qx::Context::background().with_cancel();
    httpModeOptions opts;
    // Port 0 lets the system choose a free port; onListening reports which one.
    opts.listen = "127.0.0.1:0";
    opts.probeBudget = options.probeBudget;
    opts.stop = stop_;
    // Shared by the callback and run(). If the mode ends without listening, the last owner drops
    // the promise unset, and get() on the future then throws future_error.
    auto listening = std::make_shared<std::promise<std::string>>();
    listeningFuture_ = listening->get_future();
    opts.onListening = [listening](const std::string& addr) { listening->set_value(addr); };
    auto done = std::make_shared<std::promise<std::string>>();
    doneFuture_ = done->get_future();
    qx::spawn(ex(), run(std::move(opts), done, listening), "admin under test");
  }

  ~AdminUnderTest() {
    stop_.cancel();
    // Waits for the mode to end before its directory is deleted, since it may still be using files
    // there.
    doneFuture_.wait();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // The bound address, or "" when the mode ended before listening; then
  // error() holds its text.
  std::string address() {
    // A std::future gives its value only once, so the result is kept and later calls return the
    // same text.
    if (!addressKnown_) {
      addressKnown_ = true;
      // Whichever comes first: the port opens or the mode ends.
      while (true) {
        // There is no standard wait for two futures at once, so they are polled in turn for 10 ms
        // each.
        if (listeningFuture_.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) {
          try {
            address_ = listeningFuture_.get();
          } catch (const std::future_error&) {
            // The mode ended without opening its port.
          }
          break;
        }
        if (doneFuture_.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) break;
      }
    }
    return address_;
  }
  std::string error() {
    // Blocks until the mode has ended, and only the destructor cancels it. Call this after
    // address() returned "", not while the admin is serving.
    doneFuture_.wait();
    return doneFuture_.get();
  }

 private:
  static qx::awaitable<void> run(httpModeOptions opts, std::shared_ptr<std::promise<std::string>> done,
                                 std::shared_ptr<std::promise<std::string>> listening) {
    // Stays empty when the mode ends without an exception. Errors travel as text, so error()
    // returns them instead of throwing.
    std::string err;
    try {
      co_await runHTTPMode(std::move(opts));
    } catch (const std::exception& e) {
      err = qx::error_text(e);
    }
    done->set_value(err);
  }

  std::string dir_;
  qx::Context stop_;
  std::future<std::string> listeningFuture_;
  // Shared, because error() may be called repeatedly and the destructor still waits on it
  // afterwards.
  std::shared_future<std::string> doneFuture_;
  bool addressKnown_ = false;
  std::string address_;
};

}  // namespace qx::admin::testing
