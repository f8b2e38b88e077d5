// The real vaxo-webshell process on 127.0.0.1:8080 inside a private platform
// root (the simulator's instances, the simulated instance control tool at
// /qorinit/quenlixctl) and a network namespace of its own, with a stub
// administration service for the publish relay. Requests go through our HTTP
// client.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qx/http_client.hpp"
#include "qx/http_server.hpp"
#include "qx/runtime.hpp"
#include "qx/stream.hpp"

namespace fs = std::filesystem;
namespace http = qx::http;
using qx::awaitable;

namespace {

// The selector form is instance name, '@', owning deploy id. Both halves match the first row that
// /api/instances returns, so the account "admin" passes the access check with it.
constexpr const char* kAdminSelector = "devbox@quenlix-admin-dev";

// A response read to its end, so a test can inspect it without holding the connection.
struct Reply {
  int status = 0;
  http::Headers headers;
  std::string body;
};

// Blocks the calling test thread while the coroutine runs on the global runtime's executor.
// Redirects come back as they are, which is why the route table can check 301 and its Location.
Reply send(std::string method, std::string path, http::Headers headers = {}, std::string body = {},
           std::string base = "http://127.0.0.1:8080") {
  // One client serves all calls in this test program, so it outlives the single server processes
  // that the tests start and stop.
  static http::Client client;
  http::ClientRequest req(std::move(method), base + path, std::move(headers), std::move(body));
  // The request is a parameter and not a capture: parameters are moved into the coroutine frame,
  // while captures would live only as long as the lambda object. The client needs no capture
  // because it is static.
  return qx::block_on_value(qx::Runtime::global().executor(), [](http::ClientRequest r) -> awaitable<Reply> {
    auto resp = co_await client.request(qx::whole(qx::Context::background()), std::move(r));
    Reply out;
    out.status = resp->status;
    out.headers = resp->headers;
    // SIZE_MAX lifts the size limit on the body, so the read ends with the response itself.
    out.body = co_await resp->read_all(SIZE_MAX);
    co_return out;
  }(std::move(req)));
}

// The id goes into the header unchanged, blanks included. The access test relies on this when it
// sends " admin ".
http::Headers user(std::string id = "admin") {
  http::Headers h;
  h.set("X-QX-USER-ID", id);
  return h;
}

// True once something accepts on the loopback port. A successful probe is a real connection that
// closes without sending a byte, so the server sees one such client before the first request of a
// test.
bool portOpen(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A program root of its own: the executable beside runtime/static.
class ProgramRoot {
 public:
  ProgramRoot() {
    // Inside the platform root's temporary directory, which goes even when the test crashes.
    const char* base = std::getenv("QX_PLATFORM_TMP");
    // mkdtemp replaces the six X characters in place, so the template has to be a writable string
    // and not a literal. An unset and an empty variable both fall back to /tmp.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qxwebshell-root-XXXXXX";
    dir_ = ::mkdtemp(tmpl.data());
    // The executable is copied, not linked, so that it really lies beside this root's
    // runtime/static. copy_file throws when the source is missing, which fails the test before a
    // server is started.
    fs::copy_file(VAXO_WEBSHELL_BIN, fs::path(dir_) / "vaxo-webshell");
    fs::create_directories(fs::path(dir_) / "runtime/static/sub");
    write("runtime/static/index.html", "<p>index</p>");
    write("runtime/static/app.js", "1;");
    // Differs from app.js only in the case of its extension. The route table expects no-cache for
    // the first and no Cache-Control for this one, and the two contents show which file was
    // served. This needs a file system that tells case apart.
    write("runtime/static/app.JS", "2;");
    write("runtime/static/sub/style.css", "p{}");
  }
  ~ProgramRoot() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // The temporary stream is closed at the end of the statement, so the content is on file when
  // this returns. The parent directory must exist already.
  void write(const std::string& rel, const std::string& content) { std::ofstream(fs::path(dir_) / rel) << content; }
  std::string exe() const { return dir_ + "/vaxo-webshell"; }

 private:
  std::string dir_;
};

// The server process; stopped with SIGTERM and reaped at the end.
class ServerProcess {
 public:
  ServerProcess(const ProgramRoot& root, std::vector<std::string> env) {
    // The child gets this process's environment followed by the entries of the test.
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) envs.emplace_back(*e);
    envs.insert(envs.end(), env.begin(), env.end());
    std::vector<char*> envp;
    // These pointers lead into the strings of envs, so envs must not grow or change from here
    // until execve has run.
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = root.exe();
    char* argv[] = {exe.data(), nullptr};
    // Arguments and environment are complete before the fork. The runtime has threads of its own,
    // and after a fork in such a process the child may only make async-signal-safe calls, so it
    // goes straight to execve.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execve(argv[0], argv, envp.data());
      // Reached only when execve fails. _exit leaves out the exit handlers and buffered output
      // that the child inherited from the test.
      _exit(127);
    }
    // Ready once it accepts; a process that ended instead fails the test.
    while (!portOpen(8080)) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        // waitpid has reaped the child here, so the number may soon belong to another process and
        // must not be kept for a later signal.
        pid_ = -1;
        throw std::runtime_error("vaxo-webshell ended during start-up");
      }
      std::this_thread::yield();
    }
  }
  // Exit status after SIGTERM.
  int stop() {
    // Makes a second call harmless: tests stop the server to check its status, and the destructor
    // then calls this again.
    if (pid_ < 0) return -1;
    ::kill(pid_, SIGTERM);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    // Death by a signal is reported as a shell would, for example 128 + 9 = 137 for SIGKILL, so a
    // crash cannot pass for the expected 0.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  ~ServerProcess() { stop(); }
  // Valid until stop(), which sets it to -1.
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Reads the resident size from /proc, or gives -1 when the process or the line is gone.
long residentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // "VmRSS:" is six characters long; atol skips the blanks after it and stops at the unit, so
    // "VmRSS:   5120 kB" gives 5120.
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// The server is built with the same flags as this test.
constexpr bool kSanitizedBuild =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    true;
#else
    false;
#endif

// A terminal on a pane through /ws, read synchronously.
class Terminal {
 public:
  // Returns only after the pane's history has been replayed, so a later readUntil sees new output
  // and cannot match text from an earlier round.
  Terminal(const std::string& selector, const std::string& pane) : ws_(io_) {
    namespace asio = boost::asio;
    namespace websocket = boost::beast::websocket;
    asio::ip::tcp::resolver r(io_);
    asio::connect(ws_.next_layer(), r.resolve("127.0.0.1", "8080"));
    // The decorator edits the upgrade request, so it has to be set before the handshake that sends
    // it.
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set("X-QX-USER-ID", "admin"); }));
    // 64 << 20 is 64 MiB. A larger message would make the read fail and end the terminal.
    ws_.read_message_max(64 << 20);
    ws_.handshake("127.0.0.1", "/ws?name=" + selector + "&pane=" + pane + "&cols=200&rows=50");
    readUntil("history-replay-complete");
  }
  // Sends the bytes as typed input; the caller adds the "\r" that submits a command line.
  void send(const std::string& s) {
    ws_.binary(true);
    ws_.write(boost::asio::buffer(s));
  }
  // Reads messages until `needle` shows in the last bytes read.
  void readUntil(const std::string& needle) {
    // Carries the end of earlier messages over, so a needle split between two messages is still
    // found.
    std::string tail;
    for (;;) {
      // The buffer would otherwise keep growing, as read appends to it. The view taken below is
      // valid only until this clear.
      buf_.clear();
      ws_.read(buf_);
      auto b = buf_.data();
      std::string_view got(static_cast<const char*>(b.data()), b.size());
      // At most 256 bytes of a message are kept, so searching stays cheap during a flood. The min
      // covers shorter messages, where the subtraction would wrap around.
      tail.append(got.substr(got.size() - std::min<std::size_t>(got.size(), 256)));
      if (tail.find(needle) != std::string::npos) return;
      // Trimming comes after the search, which thus covers up to 512 + 256 = 768 bytes. The loop
      // itself ends by a match or by the exception that read throws when the connection is lost.
      if (tail.size() > 512) tail.erase(0, tail.size() - 512);
    }
  }
  void close() {
    // The error is dropped because the server may have closed the connection first.
    boost::beast::error_code ec;
    ws_.close(boost::beast::websocket::close_code::normal, ec);
  }

 private:
  // Must stay ahead of ws_, which is built on it and has to be destroyed before it.
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  boost::beast::flat_buffer buf_;
};

// The administration service's publish routes as a stub: records what arrives.
class StubAdmin {
 public:
  // A copy of one request, kept after its handler has finished.
  struct Seen {
    std::string method, path, query, body;
    http::Headers headers;
  };
  StubAdmin() {
    auto ex = qx::Runtime::global().executor();
    // Port 0 lets the kernel choose a free port; base() reads the chosen one back from the
    // listener.
    listener_ = qx::listen(ex, "127.0.0.1:0");
    server_ = std::make_unique<http::Server>([this](http::Request& req, http::ResponseWriter& w) {
      return handle(req, w);
    });
    // Serving runs on the global runtime beside the test thread, which is why seen_ needs a lock.
    qx::spawn(ex, server_->serve(listener_), "stub admin");
  }
  ~StubAdmin() { server_->close(); }
  // The "/x/" prefix shows that the relay keeps the base path: /api/publish/list must arrive as
  // /x/api/publish/list.
  std::string base() const { return "http://127.0.0.1:" + std::to_string(listener_->port()) + "/x/"; }
  // Returns a copy, so a test can look through it while further requests arrive.
  std::vector<Seen> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  awaitable<void> handle(http::Request& req, http::ResponseWriter& w) {
    std::string body = co_await req.read_body(SIZE_MAX);
    Seen s;
    s.method = req.method;
    s.path = req.path;
    s.query = req.raw_query;
    s.body = body;
    s.headers = req.headers;
    {
      // The lock ends with this block, before the next co_await. A coroutine may resume on another
      // thread, and a mutex must be released by the thread that took it.
      std::lock_guard lk(mu_);
      seen_.push_back(s);
    }
    // The request is already recorded at this point, so a followed redirect leaves two entries:
    // this one and the list request with from=status.
    if (req.path == "/x/api/publish/status") {
      w.header().set("Location", "/x/api/publish/list?from=status");
      w.write_header(302);
      co_return;
    }
    w.header().set("Content-Type", "application/json");
    // add keeps both cookies as separate headers, where set would leave only the last.
    w.header().add("Set-Cookie", "a=1");
    w.header().add("Set-Cookie", "b=2");
    w.header().set("Cache-Control", "private");
    // A header that the relay is expected to hold back from the client.
    w.header().set("X-Other", "hidden");
    // The unusual status shows that the relay passes on the upstream's answer, and not one of its
    // own.
    int status = req.path == "/x/api/publish/http/create" ? 409 : 200;
    w.write_header(status);
    // Echoing the path lets a test tell which upstream route produced the reply.
    std::string reply = "{\"path\":\"" + req.path + "\"}";
    co_await w.write(reply);
  }

  qx::ListenerPtr listener_;
  std::unique_ptr<http::Server> server_;
  // Guards seen_, which handlers fill and tests read.
  std::mutex mu_;
  std::vector<Seen> seen_;
};

// Gives each test its own program root and stub. The servers are locals of the test bodies, so
// they stop before these members are destroyed.
class WebshellServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed assertion here keeps the test body from running.
    ASSERT_TRUE(fs::exists("/qorinit/quenlixctl")) << "needs the private platform root";
    // Writing to a connection that the peer has closed then fails with an error and does not kill
    // the test program.
    signal(SIGPIPE, SIG_IGN);
  }
  // Contains the port of this test's stub, so the list differs from test to test.
  std::vector<std::string> env() const {
    return {"QX_SIM_ADMIN_BASE_URL=" + admin.base(), "QX_SIM_ADMIN_DEPLOY_ID=quenlix-admin-dev",
            "MORVITH_APP_DEPLOY_UID=1000"};
  }
  ProgramRoot root;
  StubAdmin admin;
};

}  // namespace

TEST_F(WebshellServer, RouteTableAndMethodRules) {
  ServerProcess server(root, env());
  // Location is compared for 301 rows and wherever one is given, the body for all but 301. An
  // empty cacheControl demands that the header is missing and "*" skips it, while an empty
  // contentType skips that check.
  struct Case {
    std::string method, path;
    int status;
    std::string location, body, cacheControl, contentType;
  } cases[] = {
      {"GET", "/", 200, "", "<p>index</p>", "no-store", "text/html; charset=utf-8"},
      {"POST", "/", 200, "", "<p>index</p>", "no-store", ""},
      {"GET", "/index.html", 404, "", "404 page not found\n", "", "text/plain; charset=utf-8"},
      {"GET", "/other", 404, "", "404 page not found\n", "", ""},
      {"GET", "/static/index.html", 301, "./", "", "no-store", ""},
      {"GET", "/static/", 200, "", "<p>index</p>", "", ""},
      {"GET", "/static", 301, "/static/", "", "", ""},
      {"GET", "/static/sub", 301, "sub/", "", "", ""},
      {"GET", "/static/app.js", 200, "", "1;", "no-cache", "text/javascript; charset=utf-8"},
      {"GET", "/static/app.JS", 200, "", "2;", "", ""},
      {"GET", "/static/sub/style.css", 200, "", "p{}", "no-cache", ""},
      {"GET", "/static/missing.js", 404, "", "404 page not found\n", "*", ""},
      {"GET", "/static/../runtime/static/app.js", 301, "/runtime/static/app.js", "", "", ""},
      {"GET", "/api//x/../instances?x=1", 301, "/api/instances?x=1", "", "", ""},
      {"GET", "/api/instances/", 404, "", "404 page not found\n", "", ""},
      {"DELETE", "/api/instances", 405, "", "", "", ""},
      {"GET", "/api/publish", 301, "/api/publish/", "", "", ""},
      {"GET", "/api/publish/", 404, "", "404 page not found\n", "", ""},
      {"GET", "/api/publish/other", 404, "", "404 page not found\n", "", ""},
      {"POST", "/api/publish/list", 405, "", "", "", ""},
      {"GET", "/api/publish/http/create", 405, "", "", "", ""},
      {"POST", "/api/quenlix-admin-info", 405, "", "", "", ""},
      {"POST", "/api/server-revision", 405, "", "", "", ""},
      {"PUT", "/api/settings/fonts", 405, "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // No account is sent. The 405 rows thus also show that the method is checked before the
    // account: DELETE /api/instances gives 405 and not 401.
    Reply r = send(c.method, c.path);
    EXPECT_EQ(r.status, c.status);
    if (!c.location.empty() || c.status == 301) { EXPECT_EQ(r.headers.get("Location"), c.location); }
    if (c.status != 301) { EXPECT_EQ(r.body, c.body); }
    if (c.cacheControl != "*") { EXPECT_EQ(r.headers.get("Cache-Control"), c.cacheControl); }
    if (!c.contentType.empty()) { EXPECT_EQ(r.headers.get("Content-Type"), c.contentType); }
    if (c.status == 405) { EXPECT_FALSE(r.headers.has("Allow")); }
  }
  // The terminal routes check the request before anything else (their roads: tests/webshell-terminal).
  Reply ws = send("GET", "/ws");
  // A plain GET without upgrade headers gets the message about the name, so that check comes
  // before the WebSocket handshake.
  EXPECT_EQ(ws.status, 400);
  EXPECT_EQ(ws.body, "name is required\n");
  Reply rev = send("GET", "/api/server-revision");
  EXPECT_EQ(rev.status, 200);
  EXPECT_EQ(rev.headers.get("Cache-Control"), "no-store");
  EXPECT_EQ(rev.headers.get("Content-Type"), "application/json; charset=utf-8");
  auto j = nlohmann::json::parse(rev.body);
  // Without a name the answer holds the revision alone, with no reload_required.
  EXPECT_EQ(j.size(), 1u);
  // The revision is a 64-character part that stays the same for the same program, followed by a
  // part that changes with each start; the restart test compares the two.
  EXPECT_EQ(j["server_revision"].get<std::string>().size() > 66, true);
  EXPECT_EQ(server.stop(), 0);
}

// A listen failure ends the process with status 1; SIGTERM ends it with 0.
TEST_F(WebshellServer, ListenFailureAndStop) {
  // The constructor returns only once port 8080 accepts, so the second process is certain to find
  // it taken.
  ServerProcess server(root, env());
  std::string exe = root.exe();
  char* argv[] = {exe.data(), nullptr};
  pid_t second = ::fork();
  if (second == 0) {
    // Keeps the expected error message of the second process out of the test output.
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::execv(argv[0], argv);
    _exit(127);
  }
  int st = 0;
  ::waitpid(second, &st, 0);
  // Status 1 is the server's own; 127 would mean that it could not be executed at all.
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
  EXPECT_EQ(server.stop(), 0);
}

TEST_F(WebshellServer, AccessChecksAgainstTheToolsList) {
  ServerProcess server(root, env());
  // The blanks around the account must not count: the list is the one for "admin".
  Reply list = send("GET", "/api/instances", user(" admin "));
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.headers.get("Content-Type"), "application/json; charset=utf-8");
  auto rows = nlohmann::json::parse(list.body);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], nlohmann::json::parse(
                         R"({"name":"devbox","owner_deploy_id":"quenlix-admin-dev","status":"running","username":"admin"})"));
  // Checked on the raw text, because parsing accepts the body with or without the final newline.
  EXPECT_EQ(list.body.back(), '\n');

  // The rows follow the order of the checks: account, selector form, access, then the tool. " @ "
  // is refused as malformed because both halves are blank, "box@app@x" gets as far as the access
  // check, and the stopped archlab passes it, so the tool's own error comes back as 502.
  struct Row {
    std::string account, name, client;
    int status;
    std::string body;
  } table[] = {
      {"", "", "", 401, "account id is required\n"},  // /api/instances
      {"  ", "", "", 401, "account id is required\n"},
      {"", kAdminSelector, "c1", 401, "account id is required\n"},
      {"admin", "box", "c1", 400, "invalid instance selector\n"},
      {"admin", " @ ", "c1", 400, "invalid instance selector\n"},
      {"admin", "box@app@x", "c1", 403, "instance is not accessible by current account\n"},
      {"admin", "nope@quenlix-admin-dev", "c1", 403, "instance is not accessible by current account\n"},
      {"admin", "archlab@quenlix-admin-dev", "c1", 502,
       "exit status 1: quenlixctl: instance archlab is not running (stopped)\n"},
  };
  for (std::size_t i = 0; i < std::size(table); ++i) {
    const auto& c = table[i];
    SCOPED_TRACE(c.account + "|" + c.name);
    http::Headers h;
    // An empty account leaves the header out, while "  " sends it with blanks only; both must give
    // 401.
    if (!c.account.empty()) h.set("X-QX-USER-ID", c.account);
    // The first two rows ask for the list, the others for a revision. Escaping is needed for the
    // blanks in a name such as " @ ".
    std::string path = i < 2 ? "/api/instances"
                             : "/api/server-revision?name=" + http::query_escape(c.name) + "&client_id=" + c.client;
    Reply r = send("GET", path, h);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.headers.get("Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST_F(WebshellServer, RevisionReportedAcrossRestartsThroughTheInstance) {
  std::string q = std::string("/api/server-revision?name=") + kAdminSelector + "&client=c1";
  std::string first;
  {
    ServerProcess server(root, env());
    Reply r = send("GET", q, user());
    ASSERT_EQ(r.status, 200) << r.body;
    auto j = nlohmann::json::parse(r.body);
    // The first report of a client has nothing to be compared with, so no reload is asked for.
    EXPECT_FALSE(j.contains("reload_required"));
    first = j["server_revision"];
    EXPECT_FALSE(nlohmann::json::parse(send("GET", q + "&terminal_input_blocked=1", user()).body)
                     .contains("reload_required"));
    // The first server must be gone before the next one starts, as both use port 8080.
    EXPECT_EQ(server.stop(), 0);
  }
  ServerProcess server(root, env());
  auto j = nlohmann::json::parse(send("GET", q, user()).body);
  // The new process has another revision than the one reported to c1 before the restart, so what
  // was reported has outlived the old process.
  EXPECT_EQ(j["reload_required"], true);
  std::string second = j["server_revision"];
  // Same executable, so the first 64 characters agree and only the part that belongs to the start
  // differs.
  EXPECT_EQ(first.substr(0, 64), second.substr(0, 64));
  EXPECT_NE(first, second);
  // Reported once; another client and another account start fresh.
  EXPECT_FALSE(nlohmann::json::parse(send("GET", q, user()).body).contains("reload_required"));
  std::string q2 = std::string("/api/server-revision?name=") + kAdminSelector + "&client_id=c2";
  EXPECT_FALSE(nlohmann::json::parse(send("GET", q2, user()).body).contains("reload_required"));
  EXPECT_FALSE(nlohmann::json::parse(send("GET", q, user("other")).body).contains("reload_required"));
}

// What installing the agent and a terminal flood took is given back once no
// client is left: within a generous bound of the fresh server's size (the
// agent archive the server keeps for further installs is most of it).
TEST_F(WebshellServer, MemoryComesBackAfterTerminalFloods) {
  if (kSanitizedBuild) GTEST_SKIP() << "a sanitizer's allocator keeps freed memory";
  ServerProcess server(root, env());
  // Taken before the first request, so the later difference includes all that the agent and the
  // terminals cost.
  long fresh = residentKiB(server.pid());
  std::string file = "/tmp/qx-memory-flood.txt";
  // Writes 32 MiB of 'x' in lines of 79. The outer double quotes keep the pipeline together as one
  // argument, so it runs and leaves its file inside the instance.
  ASSERT_EQ(std::system(("/qorinit/quenlixctl exec " + std::string(kAdminSelector) +
                         " sh -c \"head -c 33554432 /dev/zero | tr '\\0' x | fold -w 79 > " + file + "\"")
                            .c_str()),
            0);
  Reply ws = send("GET", std::string("/api/workspace?name=") + kAdminSelector + "&cols=200&rows=50", user());
  ASSERT_EQ(ws.status, 200) << ws.body;
  std::string pane = nlohmann::json::parse(ws.body)["tabs"][0]["active_pane_id"];
  // Memory kept per flood would add up over three rounds and stand out against the bound.
  for (int round = 0; round < 3; ++round) {
    try {
      Terminal t(kAdminSelector, pane);
      // The shell computes 40+2, so the echoed command line does not contain "__FLOOD__42". Only
      // the output after cat does, which means the whole file has gone by.
      t.send("cat " + file + "; echo __FLOOD__$((40+2))\r");
      t.readUntil("__FLOOD__42");
      t.close();
    } catch (const std::exception&) {
      // A reader that falls behind a flood is dropped by the agent (a busy
      // machine): what counts here is what the server keeps afterwards.
    }
  }
  // The attach ends on the server's side a moment after the client's close.
  constexpr long kBoundKiB = 32 << 10;
  // The bound is 32 << 10 = 32768 KiB, or 32 MiB.
  long above = residentKiB(server.pid()) - fresh;
  // Measures again every 50 ms for up to 30 seconds and stops as soon as the size is below the
  // bound, so a quick release does not wait.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       above >= kBoundKiB && std::chrono::steady_clock::now() < until;
       above = residentKiB(server.pid()) - fresh) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_LT(above, kBoundKiB) << "KiB above the fresh server with no client";
  std::system(("/qorinit/quenlixctl exec " + std::string(kAdminSelector) + " rm -f " + file).c_str());
}

TEST_F(WebshellServer, PublishRelayToStubAdmin) {
  ServerProcess server(root, env());
  Reply info = send("GET", "/api/quenlix-admin-info");
  ASSERT_EQ(info.status, 200);
  EXPECT_EQ(nlohmann::json::parse(info.body),
            nlohmann::json({{"deploy_id", "quenlix-admin-dev"}, {"domain", "localhost"}, {"base_url", admin.base()}}));

  http::Headers h = user();
  h.set("Cookie", "s=1");
  // Together with the user id this is a header that must not reach the upstream, while Cookie and
  // Accept must.
  h.set("Origin", "http://evil");
  h.set("Accept", "application/json");
  Reply list = send("GET", "/api/publish/list?all=1", h);
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, R"({"path":"/x/api/publish/list"})");
  // Both values have to arrive, separately and in order.
  EXPECT_EQ(list.headers.values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(list.headers.get("Cache-Control"), "private");
  EXPECT_FALSE(list.headers.has("X-Other"));
  auto seen = admin.seen();
  // Exactly one request: the admin info above was answered without asking the stub.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].query, "all=1");
  EXPECT_EQ(seen[0].headers.get("Cookie"), "s=1");
  EXPECT_EQ(seen[0].headers.get("Accept"), "application/json");
  EXPECT_FALSE(seen[0].headers.has("Origin"));
  EXPECT_FALSE(seen[0].headers.has("X-Qx-User-Id"));

  // A redirect of the upstream is followed.
  Reply status = send("GET", "/api/publish/status", h);
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body, R"({"path":"/x/api/publish/list"})");
  EXPECT_EQ(admin.seen().back().query, "from=status");

  // Refusals in the order of the checks: a missing account comes before the payload, and the
  // selector before access. The last body is 3 << 20 = 3145728 blanks, and its size is reported
  // instead of a JSON error.
  struct Case {
    std::string account, body;
    int status;
    std::string reply;
  } cases[] = {
      {"", R"({"instance_name":"devbox@quenlix-admin-dev"})", 401, "account id is required\n"},
      {"admin", "{", 400, "invalid publish create payload: unexpected end of JSON input\n"},
      {"admin", R"({"instance_name":"devbox"})", 400, "invalid instance selector\n"},
      {"admin", R"({"port":1})", 400, "invalid instance selector\n"},
      {"admin", R"({"instance_name":"notes-db@demo.notes-app"})", 403,
       "instance is not accessible by current account\n"},
      {"admin", std::string(3 << 20, ' '), 502, "http: request body too large\n"},
  };
  // Taken before the loop, so that one comparison afterwards covers all the refused requests.
  std::size_t before = admin.seen().size();
  for (const auto& c : cases) {
    // Cut to 60 characters because one of the bodies is 3 MiB long.
    SCOPED_TRACE(c.body.substr(0, 60));
    http::Headers ch;
    if (!c.account.empty()) ch.set("X-QX-USER-ID", c.account);
    Reply r = send("POST", "/api/publish/http/create", ch, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
  }
  EXPECT_EQ(admin.seen().size(), before) << "a refused create reached the admin service";

  // The blanks around the selector are ignored for the access check, yet the upstream must get the
  // body byte for byte, as the comparison with last.body shows.
  std::string body = R"({"instance_name":" devbox@quenlix-admin-dev ","port":8000})";
  http::Headers ch = user();
  ch.set("Content-Type", "application/json");
  Reply created = send("POST", "/api/publish/http/create", ch, body);
  EXPECT_EQ(created.status, 409);
  EXPECT_EQ(created.body, R"({"path":"/x/api/publish/http/create"})");
  EXPECT_EQ(created.headers.get("Content-Type"), "application/json");
  auto last = admin.seen().back();
  EXPECT_EQ(last.body, body);
  EXPECT_EQ(last.headers.get("Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(last.headers.get("Content-Type"), "application/json");
}

TEST_F(WebshellServer, RelayFailuresBeforeTheUpstream) {
  // No deploy id of its own and admin information that fails: nothing is owned.
  ServerProcess server(root, {"QX_SIM_ADMIN_BASE_URL=ftp://h/", "MORVITH_APP_DEPLOY_UID="});
  // The publish list wraps its error in JSON, while the admin info route below gives the same
  // message as plain text.
  Reply list = send("GET", "/api/publish/list");
  EXPECT_EQ(list.status, 502);
  EXPECT_EQ(list.headers.get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(list.body, "{\"error\":\"invalid quenlix-admin base_url scheme\"}\n");
  Reply create = send("POST", "/api/publish/http/create", user(), R"({"instance_name":"devbox@quenlix-admin-dev"})");
  // The same account and selector were accepted in the relay test. Access is decided before the
  // upstream address is used, so this is 403 and not 502.
  EXPECT_EQ(create.status, 403);
  Reply info = send("GET", "/api/quenlix-admin-info");
  EXPECT_EQ(info.status, 502);
  EXPECT_EQ(info.body, "invalid quenlix-admin base_url scheme\n");
}
