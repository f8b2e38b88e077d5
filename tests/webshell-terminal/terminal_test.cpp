// The terminal road: agent manager, workspace routes and the WebSocket bridge,
// served in this process (the real routes on a loopback port) against the
// simulator's instances inside a private platform root. The agent copied into
// the instances is the real vaxo-webshell executable; every instance command
// goes through a recording wrapper of the instance control tool (tool.sh),
// which can also replace the attach client by a scripted one.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_manager.hpp"
#include "qx/http_client.hpp"
#include "qx/http_server.hpp"
#include "qx/runtime.hpp"
#include "qx/stream.hpp"
#include "qx/text.hpp"
#include "server.hpp"
#include "terminal_bridge.hpp"
#include "tool.hpp"
#include "workspace_routes.hpp"

namespace fs = std::filesystem;
namespace http = qx::http;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using qx::awaitable;
using vaxo::server::agentScope;

namespace {

constexpr const char* kSelector = "devbox@quenlix-admin-dev";

// ---------------------------------------------------------------------------
// The server under test, made once per process (each test is a process of its
// own with a fresh platform root).
struct Served {
  fs::path dir;
  vaxo::server::pluginServer s;
  std::unique_ptr<http::Router> router;
  std::shared_ptr<http::Server> server;
  qx::ListenerPtr listener;
  std::uint16_t port = 0;
};

Served* g = nullptr;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Env : public ::testing::Environment {
 public:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    ASSERT_TRUE(fs::exists("/qorinit/quenlixctl")) << "needs the private platform root";
    g = new Served();
    const char* base = std::getenv("QX_PLATFORM_TMP");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qxterm-XXXXXX";
    g->dir = ::mkdtemp(tmpl.data());
    for (const char* f : {"tool.sh", "scripted_agent.py"}) {
      fs::copy_file(fs::path(TERMINAL_TEST_DIR) / f, g->dir / f);
    }
    fs::create_directories(g->dir / "runtime/static");
    std::ofstream(g->dir / "runtime/static/index.html") << "<p>index</p>";
    auto& settings = vaxo::server::agentManagerSettings();
    settings.toolProgram = (g->dir / "tool.sh").string();
    settings.executablePath = VAXO_WEBSHELL_BIN;
    g->s.rootDir = g->dir.string();
    g->s.serverRevision = "test-revision";
    g->router = g->s.routes();
    g->server = std::make_shared<http::Server>(g->router->handler());
    auto ex = qx::Runtime::global().executor();
    g->listener = qx::listen(ex, "127.0.0.1:0");
    g->port = g->listener->port();
    qx::spawn(ex, g->server->serve(g->listener), "test server");
  }
  void TearDown() override {
    if (!g) return;
    g->server->close();
    std::error_code ec;
    fs::remove_all(g->dir, ec);
  }
};

[[maybe_unused]] auto* const env = ::testing::AddGlobalTestEnvironment(new Env);

// The kinds of instance commands run since the last call (tool.sh's log).
std::vector<std::string> takeToolLog() {
  fs::path p = g->dir / "tool.log";
  std::string text = readFile(p);
  std::ofstream(p, std::ios::trunc).close();
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::size_t count(const std::vector<std::string>& v, const std::string& s) {
  return static_cast<std::size_t>(std::count(v.begin(), v.end(), s));
}

void setAttachMode(const std::string& mode) { std::ofstream(g->dir / "attach-mode", std::ios::trunc) << mode; }

// One command in the devbox instance through the real tool; its combined output.
std::string inInstance(std::vector<std::string> args) {
  vaxo::server::ToolRun run;
  run.args = {"exec", kSelector};
  run.args.insert(run.args.end(), args.begin(), args.end());
  return vaxo::server::runInstanceTool(qx::Context::background(), run).combined;
}

struct Reply {
  int status = 0;
  std::string body;
};

Reply send(std::string method, std::string path, std::string account = "", std::string body = {}) {
  static http::Client client;
  http::Headers h;
  if (!account.empty()) h.set("X-QX-USER-ID", account);
  std::string url = "http://127.0.0.1:" + std::to_string(g->port) + path;
  http::ClientRequest req(std::move(method), url, std::move(h), std::move(body));
  return qx::block_on_value(qx::Runtime::global().executor(), [](http::ClientRequest r) -> awaitable<Reply> {
    auto resp = co_await client.request(qx::whole(qx::Context::background()), std::move(r));
    Reply out;
    out.status = resp->status;
    out.body = co_await resp->read_all(SIZE_MAX);
    co_return out;
  }(std::move(req)));
}

std::string workspacePath(const std::string& rest = "") { return std::string("/api/workspace?name=") + kSelector + rest; }

// Waits for a condition that a background step makes true (no timing assumption:
// the test's own time limit ends a wait that never comes true).
template <class F>
void waitUntil(F f) {
  while (!f()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// ---------------------------------------------------------------------------
// A WebSocket client (Beast, blocking).
struct Message {
  bool text = false;
  std::string data;
  bool closed = false;
};

class Client {
 public:
  // Throws on a refused handshake; the refusal's status is in `status`.
  Client(const std::string& account, const std::string& query, bool offerDeflate = false,
         const std::string& origin = "")
      : ws_(io_) {
    asio::ip::tcp::resolver r(io_);
    asio::connect(ws_.next_layer(), r.resolve("127.0.0.1", std::to_string(g->port)));
    ws_.set_option(websocket::stream_base::decorator([account, origin](websocket::request_type& req) {
      if (!account.empty()) req.set("X-QX-USER-ID", account);
      if (!origin.empty()) req.set(beast::http::field::origin, origin);
    }));
    if (offerDeflate) {
      websocket::permessage_deflate pmd;
      pmd.client_enable = true;
      ws_.set_option(pmd);
    }
    ws_.read_message_max(64 << 20);
    websocket::response_type res;
    beast::error_code ec;
    ws_.handshake(res, "127.0.0.1:" + std::to_string(g->port), "/ws?" + query, ec);
    status = res.result_int();
    extensions = std::string(res[beast::http::field::sec_websocket_extensions]);
    if (ec) throw std::runtime_error("handshake: " + ec.message());
  }
  Message read() {
    beast::flat_buffer buf;
    beast::error_code ec;
    ws_.read(buf, ec);
    Message m;
    if (ec) {
      m.closed = true;
      return m;
    }
    m.text = ws_.got_text();
    m.data = beast::buffers_to_string(buf.data());
    return m;
  }
  void text(const std::string& s) {
    ws_.text(true);
    ws_.write(asio::buffer(s));
  }
  void binary(const std::string& s) {
    ws_.binary(true);
    ws_.write(asio::buffer(s));
  }
  // Reads until the connection ends; every message.
  std::vector<Message> drain() {
    std::vector<Message> all;
    for (;;) {
      Message m = read();
      if (m.closed) return all;
      all.push_back(std::move(m));
    }
  }
  int status = 0;
  std::string extensions;  // as the server's handshake answer agreed them
  websocket::stream<asio::ip::tcp::socket>& ws() { return ws_; }

 private:
  asio::io_context io_;
  websocket::stream<asio::ip::tcp::socket> ws_;
};

std::string wsQuery(const std::string& pane, const std::string& rest = "") {
  return std::string("name=") + kSelector + "&pane=" + pane + rest;
}

// Reads binary output until it holds `needle`; all output read so far.
std::string readOutputUntil(Client& c, const std::string& needle) {
  std::string seen;
  while (seen.find(needle) == std::string::npos) {
    Message m = c.read();
    if (m.closed) throw std::runtime_error("closed before \"" + needle + "\"; seen: " + seen);
    if (!m.text) seen += m.data;
  }
  return seen;
}

void readUntilControl(Client& c, const std::string& type) {
  for (;;) {
    Message m = c.read();
    if (m.closed) throw std::runtime_error("closed before " + type);
    if (m.text && nlohmann::json::parse(m.data).value("type", "") == type) return;
  }
}

// The pid a shell printed as "pid=<digits>x" (the typed command line holds no digits there).
std::string findPid(const std::string& out) {
  for (auto at = out.find("pid="); at != std::string::npos; at = out.find("pid=", at + 1)) {
    auto end = out.find_first_not_of("0123456789", at + 4);
    if (end != std::string::npos && end > at + 4 && out[end] == 'x') return out.substr(at, end - at);
  }
  return {};
}

std::string readPid(Client& c) {
  std::string seen;
  while (findPid(seen).empty()) {
    Message m = c.read();
    if (m.closed) throw std::runtime_error("closed before a pid; seen: " + seen);
    if (!m.text) seen += m.data;
  }
  return findPid(seen);
}

// The attach tool is a child of this process (the server's); the instance's
// processes are not (the sandbox holders are detached). No child left: every
// tool was stopped and reaped.
bool noChildren() {
  for (const auto& t : fs::directory_iterator("/proc/self/task")) {
    if (!qx::trim_space(readFile(t.path() / "children")).empty()) return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Ensure roads

// First ensure installs and starts; a scope cached as running costs no instance
// command beyond the request itself; a daemon that died is started again by the
// request's retry.
TEST(TerminalEnsure, FirstCachedAndDeadDaemon) {
  takeToolLog();
  Reply first = send("GET", workspacePath("&cols=100&rows=30"), "road-a");
  ASSERT_EQ(first.status, 200) << first.body;
  auto j = nlohmann::json::parse(first.body);
  EXPECT_EQ(j["server_revision"], "test-revision");
  EXPECT_FALSE(j.contains("agent_notice"));
  ASSERT_EQ(j["tabs"].size(), 1u);
  auto log = takeToolLog();
  EXPECT_EQ(count(log, "install"), 1u) << ::testing::PrintToString(log);
  EXPECT_EQ(count(log, "start"), 1u);

  Reply cached = send("GET", workspacePath(), "road-a");
  ASSERT_EQ(cached.status, 200);
  EXPECT_EQ(takeToolLog(), std::vector<std::string>{"request-state"});

  // A second account of the instance: its own daemon, the copy found installed.
  ASSERT_EQ(send("GET", workspacePath(), "road-b").status, 200);
  log = takeToolLog();
  EXPECT_EQ(count(log, "check"), 1u) << ::testing::PrintToString(log);
  EXPECT_EQ(count(log, "install"), 0u);
  EXPECT_EQ(count(log, "start"), 1u);

  inInstance({"pkill", "-KILL", "-f", "[-]-account road-a --username"});
  Reply after = send("GET", workspacePath(), "road-a");
  ASSERT_EQ(after.status, 200) << after.body;
  log = takeToolLog();
  EXPECT_EQ(count(log, "request-state"), 2u) << ::testing::PrintToString(log);
  EXPECT_EQ(count(log, "start"), 1u);
  EXPECT_EQ(count(log, "install"), 0u);  // the copy is still there
  // The restarted daemon is the only one of the scope.
  EXPECT_EQ(inInstance({"pgrep", "-c", "-f", "[-]-account road-a --username"}), "1\n");
}

// A daemon of another protocol version at the scope's socket: it is cut off, a
// new daemon starts, and exactly one workspace answer carries the notice.
TEST(TerminalEnsure, ForeignProtocolVersionGetsNotice) {
  ASSERT_EQ(send("GET", workspacePath(), "road-f").status, 200);
  agentScope scope{kSelector, "road-f"};
  std::string socket = vaxo::server::scopedAgentSocketPath(scope);
  inInstance({"pkill", "-KILL", "-f", "[-]-account road-f --username"});
  const char* fake = R"(
import os, socket, sys
path = sys.argv[1]
try:
    os.unlink(path)
except OSError:
    pass
s = socket.socket(socket.AF_UNIX)
s.bind(path)
s.listen(16)
while True:
    c, _ = s.accept()
    try:
        c.recv(65536)
        c.sendall(b'{"ok":true,"version":"vaxo-webshell-agent-v4"}\n')
    except OSError:
        pass
    c.close()
)";
  inInstance({"sh", "-c", "setsid python3 -c \"$0\" \"$1\" </dev/null >/dev/null 2>&1 &", fake, socket});
  waitUntil([&] {
    try {
      inInstance({"python3", "-c",
                  "import socket,sys; s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])", socket});
      return true;
    } catch (const std::exception&) {
      return false;
    }
  });
  takeToolLog();
  Reply r = send("GET", workspacePath(), "road-f");
  ASSERT_EQ(r.status, 200) << r.body;
  auto flog = takeToolLog();
  EXPECT_EQ(nlohmann::json::parse(r.body)["agent_notice"], vaxo::server::incompatibleAgentNotice) << ::testing::PrintToString(flog) << r.body;
  EXPECT_EQ(count(flog, "start"), 1u) << ::testing::PrintToString(flog);
  Reply again = send("GET", workspacePath(), "road-f");
  ASSERT_EQ(again.status, 200);
  EXPECT_FALSE(nlohmann::json::parse(again.body).contains("agent_notice"));
  // The activity answer never carries it.
  Reply act = send("GET", std::string("/api/workspace/activity?name=") + kSelector, "road-f");
  ASSERT_EQ(act.status, 200) << act.body;
  EXPECT_FALSE(nlohmann::json::parse(act.body).contains("agent_notice"));
}

// The instance lost its copy of the agent (and its daemon) while the server
// kept its install cache, and its login profile now prints text: the next
// request installs again and everything still reads the markers and the reply.
TEST(TerminalEnsure, LostCopyIsInstalledAgainUnderChattyProfile) {
  ASSERT_EQ(send("GET", workspacePath(), "road-c").status, 200);
  inInstance({"pkill", "-KILL", "-f", "[-]-account road-c --username"});
  inInstance({"rm", "-f", vaxo::server::agentExecutablePath, vaxo::server::agentManifestPath});
  inInstance({"sh", "-c",
              "mkdir -p /etc/profile.d && printf '%s\\n' 'echo welcome to the box' "
              "'echo \"{\\\"motd\\\":\\\"json from the profile\\\"}\"' >/etc/profile.d/zz-chatty.sh"});
  ASSERT_EQ(inInstance({"sh", "-lc", "true"}), "welcome to the box\n{\"motd\":\"json from the profile\"}\n");
  takeToolLog();
  Reply r = send("GET", workspacePath(), "road-c");
  ASSERT_EQ(r.status, 200) << r.body;
  auto log = takeToolLog();
  EXPECT_EQ(count(log, "install"), 1u) << ::testing::PrintToString(log);
  EXPECT_EQ(count(log, "start"), 1u);
  // A fresh account under the chatty profile: check, start and requests all pass.
  Reply fresh = send("GET", workspacePath(), "road-c2");
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  Reply startup = send("GET", std::string("/api/agent/startup-error?name=") + kSelector, "road-c2");
  EXPECT_EQ(startup.body, "{\"error\":\"\"}\n");
}

// Panes opened at once: the first ensures of one scope start one daemon.
TEST(TerminalEnsure, ConcurrentFirstEnsuresStartOneDaemon) {
  ASSERT_EQ(send("GET", workspacePath(), "warm-up").status, 200);  // the copy is in place
  takeToolLog();
  constexpr int kClients = 8;
  std::vector<int> statuses(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([i, &statuses] { statuses[i] = send("GET", workspacePath(), "road-conc").status; });
  }
  for (auto& t : threads) t.join();
  for (int st : statuses) EXPECT_EQ(st, 200);
  auto log = takeToolLog();
  EXPECT_EQ(count(log, "start"), 1u) << ::testing::PrintToString(log);
  EXPECT_EQ(inInstance({"pgrep", "-c", "-f", "[-]-account road-conc --username"}), "1\n");
}

// A failing ensure: a plain request gets 502, a WebSocket the error text, and
// the startup error is kept for the scope until an ensure succeeds.
TEST(TerminalEnsure, StartupFailureReported) {
  const std::string stopped = "archlab@quenlix-admin-dev";
  Reply plain = send("GET", "/api/workspace?name=" + stopped, "road-x");
  EXPECT_EQ(plain.status, 502);
  EXPECT_NE(plain.body.find("persistent webshell agent install failed: exit status 1: quenlixctl: instance archlab "
                            "is not running (stopped)\nagent startup trace:\nselector=archlab@quenlix-admin-dev "
                            "account=road-x"),
            std::string::npos)
      << plain.body;
  Reply stored = send("GET", "/api/agent/startup-error?name=" + stopped, "road-x");
  ASSERT_EQ(stored.status, 200);
  EXPECT_EQ(nlohmann::json::parse(stored.body)["error"], plain.body.substr(0, plain.body.size() - 1));
  EXPECT_EQ(nlohmann::json::parse(send("GET", "/api/agent/startup-error?name=" + stopped, "road-y").body)["error"],
            "");

  Client c("road-x", "name=" + stopped + "&pane=pane-1");
  auto msgs = c.drain();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_TRUE(msgs[0].text);
  EXPECT_EQ(msgs[0].data.rfind("\r\n[webshell error]\r\npersistent webshell agent install failed: ", 0), 0u)
      << msgs[0].data;
  EXPECT_EQ(send("GET", "/ws?name=" + stopped + "&pane=pane-1", "road-x").status, 502);
}

// ---------------------------------------------------------------------------
// Routes

TEST(TerminalRoutes, ChecksComeFirst) {
  struct Case {
    std::string method, path, account;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/api/workspace", "", 400, "name is required\n"},
      {"GET", "/api/workspace?name=box", "", 401, "account id is required\n"},
      {"GET", "/api/workspace?name=box", "a", 400, "invalid instance selector\n"},
      {"GET", "/api/workspace?name=nope@quenlix-admin-dev", "a", 403,
       "instance is not accessible by current account\n"},
      {"PUT", "/api/workspace?name=devbox@quenlix-admin-dev", "a", 405, ""},
      {"PUT", "/api/workspace/activity", "", 405, ""},
      {"POST", "/api/workspace?name=devbox@quenlix-admin-dev", "a", 400, "empty body\n"},
      {"POST", "/api/agent/startup-error?name=devbox@quenlix-admin-dev", "a", 405, ""},
      {"GET", "/ws", "a", 400, "name is required\n"},
      {"GET", "/ws?name=devbox@quenlix-admin-dev", "a", 400, "pane is required\n"},
      {"GET", "/ws?name=devbox@quenlix-admin-dev&pane=p", "", 401, "account id is required\n"},
  };
  takeToolLog();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Reply r = send(c.method, c.path, c.account);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  // Nothing reached an agent.
  EXPECT_TRUE(takeToolLog().empty());
  // An Origin of another host is refused at the upgrade.
  EXPECT_THROW(Client("a", wsQuery("pane-1"), false, "http://evil.example"), std::runtime_error);

  EXPECT_EQ(vaxo::server::agentAttachArgs(agentScope{kSelector, "a"}, "p", 0, 1000, 5000)[15], "120");
  EXPECT_EQ(vaxo::server::agentAttachArgs(agentScope{kSelector, "a"}, "p", 0, 1000, 5000)[17], "300");
}

// ---------------------------------------------------------------------------
// Bridge

// Every kind of browser message against the frames a scripted attach client
// receives, and the agent's frames against the messages the browser receives.
TEST(TerminalBridge, MessageToFrameTable) {
  setAttachMode("echo");
  Client c("bridge", wsQuery("pane-1", "&client_id=c1"));
  Message ready = c.read();
  EXPECT_FALSE(ready.text);
  EXPECT_EQ(ready.data, std::string("ready\0\xff", 7));
  Message other = c.read();
  EXPECT_FALSE(other.text);
  EXPECT_EQ(other.data, "x-frame");

  struct Row {
    bool binary;
    std::string message;
    std::vector<std::string> expect;  // "I:payload" for a frame, "pong" for the answer
  } rows[] = {
      {true, "ls -l\r", {"I:ls -l\r"}},
      {true, "", {}},
      {false, "input:ls", {"I:ls"}},
      {false, "input:", {"I:"}},
      {false, "inpu", {}},
      {false, "hello", {}},
      {false, R"({"type":"input","data":"x","generated":true})", {"G:x"}},
      {false, R"({"type":"input","data":"y"})", {"I:y"}},
      {false, R"({"type":"input","data":""})", {}},
      {false, R"({"type":"resize","cols":0,"rows":40})", {}},
      {false, R"({"type":"resize","cols":100,"rows":40})", {R"(R:{"type":"resize","cols":100,"rows":40,"data":""})"}},
      {false, R"({"type":"ping"})", {"pong"}},
      {false, R"({"type":"other"})", {}},
      {false, "null", {}},
      {false, R"({"type":"input","cols":"wide"})", {}},  // a key of the wrong kind: not a message, no prefix
      {false, R"({"type":"input_lock","blocked":true})", {}},
      {true, "dropped", {}},
      {false, R"({"type":"input","data":"dropped"})", {}},
      {false, "input:dropped", {}},
      {false, R"({"type":"resize","cols":81,"rows":25})", {R"(R:{"type":"resize","cols":81,"rows":25,"data":""})"}},
      {false, R"({"type":"ping"})", {"pong"}},
      {false, R"({"type":"input_lock","blocked":false})", {}},
      {true, "after", {"I:after"}},
  };
  // The server answers pings itself, so pongs and the agent's reports
  // interleave as they come: the reports are compared in order, the pongs by count.
  std::vector<std::string> expected, got;
  std::size_t pongsExpected = 0, pongs = 0;
  auto readOne = [&] {
    Message m = c.read();
    if (m.closed) throw std::runtime_error("closed; got " + ::testing::PrintToString(got));
    EXPECT_TRUE(m.text);
    auto j = nlohmann::json::parse(m.data);
    if (j["type"] == "pong") {
      EXPECT_EQ(m.data, R"({"type":"pong"})");
      ++pongs;
    } else {
      got.push_back(j["frame"].get<std::string>() + ":" + j["payload"].get<std::string>());
    }
  };
  for (const auto& r : rows) {
    if (r.binary) c.binary(r.message);
    else c.text(r.message);
    for (const auto& e : r.expect) {
      if (e == "pong") ++pongsExpected;
      else expected.push_back(e);
    }
  }
  // Every row is handled once the pong of a last ping is back.
  c.text(R"({"type":"ping"})");
  ++pongsExpected;
  while (pongs < pongsExpected) readOne();
  // The server's own input lock of this client holds its input back; the
  // pong answered after it shows the input was handled while locked.
  agentScope scope{kSelector, "bridge"};
  g->s.setTerminalInputBlocked(scope, vaxo::server::serverRevisionInputLockOwner("c1"), true);
  c.binary("locked by the server");
  c.text(R"({"type":"ping"})");
  ++pongsExpected;
  while (pongs < pongsExpected) readOne();
  g->s.setTerminalInputBlocked(scope, vaxo::server::serverRevisionInputLockOwner("c1"), false);
  c.text("input:END");
  expected.push_back("I:END");
  while (got.empty() || got.back() != "I:END") readOne();
  EXPECT_EQ(got, expected);
  EXPECT_EQ(pongs, pongsExpected);

  // Detach ends the attach and stops the tool.
  c.text(R"({"type":"detach"})");
  for (Message m = c.read(); !m.closed; m = c.read()) {
  }
  waitUntil(noChildren);
}

// How an attach ends, by what the attach client leaves on standard error.
TEST(TerminalBridge, ProcessExitTable) {
  ASSERT_EQ(send("GET", workspacePath(), "exits").status, 200);
  agentScope scope{kSelector, "exits"};
  struct Case {
    std::string mode;
    std::vector<std::string> binary;
    std::string exitJSON;  // empty: the connection only closes
    bool stillRunning;
  } cases[] = {
      {"refused", {},
       R"({"exit_code":-1,"message":"dial unix /tmp/vaxo-webshell-agent-x.sock: connect: connection refused","retryable":true,"type":"process-exit"})",
       false},
      {"notfound", {}, R"({"exit_code":-1,"message":"pane not found","retryable":false,"type":"process-exit"})", true},
      {"frames-then-error", {"partial output"},
       R"({"exit_code":-1,"message":"read unix @-\u003e/tmp/vaxo-webshell-agent-x.sock: socket closed","type":"process-exit"})",
       true},
      {"quiet", {}, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    vaxo::server::markPersistentAgentRunning(scope);
    setAttachMode(c.mode);
    Client client("exits", wsQuery("pane-1"));
    auto msgs = client.drain();
    std::vector<std::string> binary;
    std::string exitJSON;
    for (const auto& m : msgs) {
      if (m.text) exitJSON = m.data;
      else binary.push_back(m.data);
    }
    EXPECT_EQ(binary, c.binary);
    EXPECT_EQ(exitJSON, c.exitJSON);
    EXPECT_EQ(vaxo::server::persistentAgentRunningCached(scope), c.stillRunning);
  }
}

long selfRssKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// A browser that stops reading during a flood: the relay waits for it (the
// agent's output waits in its pipe, nothing piles up in the server) until the
// write limit ends the connection and stops the tool.
TEST(TerminalBridge, StalledReaderIsCutOffWithoutGrowth) {
  vaxo::server::terminalBridgeOptions().writeTimeout = std::chrono::milliseconds(300);
  ASSERT_EQ(send("GET", workspacePath(), "stall").status, 200);
  setAttachMode("flood");
  long before = selfRssKiB();
  Client c("stall", wsQuery("pane-1"));
  Message first = c.read();  // the flood runs
  ASSERT_FALSE(first.closed);
  EXPECT_EQ(first.data.size(), 65536u);
  waitUntil(noChildren);  // the server gave up on the reader and stopped the tool
  long grown = selfRssKiB() - before;
  EXPECT_LT(grown, 64 * 1024) << "KiB";
}

// A browser silent for the read limit is disconnected and its tool stopped;
// permessage-deflate offered by the client is never agreed.
TEST(TerminalBridge, IdleCloseStopsTheTool) {
  vaxo::server::terminalBridgeOptions().readIdle = std::chrono::milliseconds(300);
  setAttachMode("echo");
  Client c("idle", wsQuery("pane-1"), true);
  EXPECT_EQ(c.extensions, "");
  c.drain();  // ends when the server closes the connection
  waitUntil(noChildren);
}

// The real agent end to end: output, input, resize, and the same shell with its
// history after the browser comes back.
TEST(TerminalBridge, RealAgentShellSurvivesReattach) {
  Reply ws = send("GET", workspacePath("&cols=100&rows=30"), "e2e");
  ASSERT_EQ(ws.status, 200) << ws.body;
  std::string pane = nlohmann::json::parse(ws.body)["tabs"][0]["active_pane_id"];
  std::string shellPid;
  {
    Client c("e2e", wsQuery(pane, "&cols=100&rows=30"));
    readUntilControl(c, "history-replay-complete");
    c.binary("echo hello-$((6*7))\r");
    readOutputUntil(c, "hello-42\r\n");
    c.text(R"({"type":"resize","cols":91,"rows":27})");
    c.text(R"({"type":"input","data":"stty size\r"})");
    readOutputUntil(c, "27 91\r\n");
    c.binary("echo pid=$((0+$$))x\r");
    shellPid = readPid(c);
    ASSERT_FALSE(shellPid.empty());
    c.text(R"({"type":"detach"})");
    c.drain();
  }
  waitUntil(noChildren);
  Client again("e2e", wsQuery(pane));
  std::string history;
  for (;;) {
    Message m = again.read();
    ASSERT_FALSE(m.closed);
    if (m.text && nlohmann::json::parse(m.data).value("type", "") == "history-replay-complete") break;
    if (!m.text) history += m.data;
  }
  EXPECT_NE(history.find("hello-42"), std::string::npos);
  again.binary("echo pid=$((0+$$))x\r");
  EXPECT_EQ(readPid(again), shellPid);
}

// A daemon that died since the scope was cached: the ping before the attach
// fails, a new daemon is started, and the attach goes on with it.
TEST(TerminalBridge, PingFailureBeforeAttachStartsAgain) {
  ASSERT_EQ(send("GET", workspacePath(), "retry").status, 200);
  inInstance({"pkill", "-KILL", "-f", "[-]-account retry --username"});
  takeToolLog();
  Client c("retry", wsQuery("pane-1"));
  Message first = c.read();
  ASSERT_FALSE(first.closed);
  ASSERT_TRUE(first.text);
  EXPECT_EQ(nlohmann::json::parse(first.data)["type"], "history-replay-start") << first.data;
  auto log = takeToolLog();
  EXPECT_EQ(count(log, "start"), 1u) << ::testing::PrintToString(log);
  EXPECT_EQ(count(log, "attach"), 1u);
  EXPECT_EQ(inInstance({"pgrep", "-c", "-f", "[-]-account retry --username"}), "1\n");
}

// Actions go to the agent as they came and answer the new state; its
// refusal and a body that is no action are answered 400 with their text.
TEST(TerminalRoutes, WorkspaceActions) {
  Reply made = send("POST", workspacePath("&cols=90&rows=20"), "actions", R"({"action":"create_tab","extra":1})");
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(nlohmann::json::parse(made.body)["tabs"].size(), 2u);
  Reply refused = send("POST", workspacePath(), "actions", R"({"action":"CREATE_TAB"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "unknown workspace action\n");
  Reply bad = send("POST", workspacePath(), "actions", R"({"action":7})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.body.find("action"), std::string::npos) << bad.body;
  Reply state = send("GET", workspacePath(), "actions");
  ASSERT_EQ(state.status, 200);
  EXPECT_EQ(nlohmann::json::parse(state.body)["tabs"].size(), 2u);
}

// The small readers the routes and the bridge decide by.
TEST(TerminalRoutes, ReadersOfSizesErrorsAndOutput) {
  struct Size {
    std::string text;
    std::int64_t want;
  } sizes[] = {{" 80 ", 80}, {"+7", 7}, {"abc", 0}, {"-5", 0}, {"0", 0}, {"99999999999999999999", 0}, {"", 0},
               {"12x", 0}};
  for (const auto& c : sizes) EXPECT_EQ(vaxo::server::parsePositiveInt(c.text), c.want) << c.text;

  struct Attach {
    std::string text;
    bool retryable, notFound;
  } errors[] = {
      {"dial unix /tmp/a.sock: connect: connection refused", true, false},
      {"dial unix /tmp/a.sock: connect: No such file or directory", true, false},
      {"  Pane Not Found  ", false, true},
      {"unsupported agent protocol \"v4\"", true, false},
      {"write |1: broken pipe", true, false},
      {"pane has exited", false, false},
      {"", false, false},
  };
  for (const auto& c : errors) {
    EXPECT_EQ(vaxo::server::isRetryableAgentAttachError(c.text), c.retryable) << c.text;
    EXPECT_EQ(vaxo::server::isPaneNotFoundAttachError(c.text), c.notFound) << c.text;
  }

  const std::string marker = vaxo::server::persistentAgentReadyMarker;
  EXPECT_TRUE(vaxo::server::outputHasReadyMarker(marker + "\n"));
  EXPECT_TRUE(vaxo::server::outputHasReadyMarker("welcome\r\n  " + marker + " \r\nbye\n"));
  EXPECT_FALSE(vaxo::server::outputHasReadyMarker("x" + marker));
  EXPECT_FALSE(vaxo::server::outputHasReadyMarker(""));
  EXPECT_EQ(vaxo::server::agentReplyLine(" {\"ok\":true}\n"), "{\"ok\":true}");
  EXPECT_EQ(vaxo::server::agentReplyLine("motd\n{\"motd\":1}\n{\"ok\":false,\"error\":\"x\"}\nbye\n"),
            "{\"ok\":false,\"error\":\"x\"}");
  EXPECT_EQ(vaxo::server::agentReplyLine("not json"), "not json");

  // The archive unpacks with tar into the two files with their modes.
  std::string tar = vaxo::server::buildAgentTar(
      {{"usr/local/bin/a", {"#!/bin/sh\n", 0755}}, {"usr/local/bin/.m", {"m", 0644}}});
  EXPECT_EQ(tar.size() % 512, 0u);
  fs::path dir = g->dir / "untar";
  fs::create_directories(dir);
  std::ofstream(g->dir / "agent.tar", std::ios::binary) << tar;
  std::string cmd = "tar -xpf " + (g->dir / "agent.tar").string() + " -C " + dir.string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(readFile(dir / "usr/local/bin/a"), "#!/bin/sh\n");
  EXPECT_EQ(fs::status(dir / "usr/local/bin/a").permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(fs::status(dir / "usr/local/bin/.m").permissions() & fs::perms::all, fs::perms(0644));
  EXPECT_THROW(vaxo::server::buildAgentTar({{"../x", {"", 0644}}}), qx::Error);
  EXPECT_THROW(vaxo::server::buildAgentTar({{"  ", {"", 0644}}}), qx::Error);
}
