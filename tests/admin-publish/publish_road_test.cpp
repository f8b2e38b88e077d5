// Road test of publishing: real quenlix-admin processes (daemon with its publish gateway, HTTP
// mode) against the platform simulator, an HTTP/WebSocket service inside a simulated instance,
// real clients on the gateway port. Runs inside scripts/run-in-netns.sh and
// scripts/with-platform-root.sh (private network namespace and /qorapp).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <qx/http_client.hpp>
#include <qx/json.hpp>
#include <qx/runtime.hpp>
#include <qx/stream.hpp>

#include "../admin/admin_road.h"
#include "core/core_streams.h"
#include "gateway.h"
#include "publish/platform_identity.h"
#include "publish/publish_shell.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using namespace adminroad;

const char* kGateway = "127.0.0.1:53444";

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The HTTP process trusts the simulated Android build service through its CA setting.
std::vector<std::string> apkBuildEnv() {
  return {"QUENLIX_HUX_APK_BUILD_BASE_URL=" + envOr("QX_PLATFORM_APK_BUILD_URL"),
          "QUENLIX_HUX_APK_BUILD_CA_FILE=" + envOr("QX_PLATFORM_APK_BUILD_CA")};
}

struct RawReply {
  std::string head;
  std::string body;
  int status = 0;
};

// One request on its own TCP connection to the gateway (Connection: close), read to the end.
RawReply gatewayRaw(const std::string& method, const std::string& target, const std::string& extra = "") {
  return run([&]() -> qx::awaitable<RawReply> {
    auto ctx = qx::Context().with_timeout(60s);
    auto s = co_await qx::dial_tcp(qx::opening(ctx), kGateway);
    co_await s->write_all(method + " " + target + " HTTP/1.1\r\nHost: gw\r\nConnection: close\r\n" + extra + "\r\n");
    std::string all = co_await s->read_to_end();
    s->close();
    RawReply r;
    auto k = all.find("\r\n\r\n");
    r.head = all.substr(0, k);
    r.body = k == std::string::npos ? "" : all.substr(k + 4);
    if (all.size() > 12) r.status = std::atoi(all.c_str() + 9);
    co_return r;
  }());
}

const std::string kPlainService = R"(
import base64, hashlib, os, socket, sys, threading
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(64)
print("port", s.getsockname()[1], flush=True)
def frame(data):
    return bytes([0x81, len(data)]) + data
def readframe(c):
    h = c.recv(2, socket.MSG_WAITALL)
    n = h[1] & 0x7f
    mask = c.recv(4, socket.MSG_WAITALL)
    p = c.recv(n, socket.MSG_WAITALL)
    return bytes(b ^ mask[i % 4] for i, b in enumerate(p))
def serve(c):
    try:
        head = b""
        while b"\r\n\r\n" not in head:
            d = c.recv(4096)
            if not d:
                return
            head += d
        lines = head.split(b"\r\n")
        target = lines[0].split(b" ")[1]
        hdrs = {l.split(b":", 1)[0].strip().lower(): l.split(b":", 1)[1].strip() for l in lines[1:] if b":" in l}
        if b"/ws" in target:
            acc = base64.b64encode(hashlib.sha1(hdrs[b"sec-websocket-key"] + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
            c.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + acc + b"\r\n\r\n" + frame(b"hi"))
            while True:
                c.sendall(frame(b"echo:" + readframe(c)))
        elif b"/sse" in target:
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\ndata: one\n\n")
            c.recv(1)
        else:
            body = b"target=" + target + b" host=" + hdrs.get(b"host", b"")
            c.sendall(b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
    except OSError:
        pass
    finally:
        c.close()
)" + std::string(kServeEachClient);

// An https server with the self-signed certificate and key given as its two arguments.
const std::string kTLSService = R"(
import os, socket, ssl, sys, tempfile, threading
d = tempfile.mkdtemp()
open(d + "/c.pem", "w").write(sys.argv[1])
open(d + "/k.pem", "w").write(sys.argv[2])
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(d + "/c.pem", d + "/k.pem")
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(64)
print("port", s.getsockname()[1], flush=True)
def serve(c):
    try:
        t = ctx.wrap_socket(c, server_side=True)
        head = b""
        while b"\r\n\r\n" not in head:
            d2 = t.recv(4096)
            if not d2:
                return
            head += d2
        target = head.split(b"\r\n")[0].split(b" ")[1]
        body = b"tls target=" + target
        t.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
        t.close()
    except (OSError, ssl.SSLError):
        c.close()
)" + std::string(kServeEachClient);

// An HTTP service inside the instance: "GET <target>" answers with the target it received,
// "/ws" is a WebSocket echo that sends "hi" right behind its 101 head, "/sse" sends two events
// with a pause only the client ends. It prints its port and ends when its input ends.
class InsideService {
 public:
  explicit InsideService(const std::string& instance, std::vector<std::string> tlsArgs = {}) {
    start(pythonService(instance, tlsArgs.empty() ? kPlainService : kTLSService, tlsArgs));
  }
  void start(qx::admin::execSessionCreateRequest req) {
    conn_ = startInsideService(req, port_);
  }
  ~InsideService() {
    if (!conn_) return;
    conn_->CloseWrite();
    conn_->Close();
  }
  int port() const { return port_; }

 private:
  qx::admin::execStreamConnPtr conn_;
  int port_ = 0;
};

// Sets what the simulated Android build service answers next (over https, trusting its CA).
void setAPKBuildAnswer(int status, const std::string& body) {
  qx::block_on(qx::Runtime::global().executor(), [&]() -> qx::awaitable<void> {
    qx::http::Client::Options opts;
    opts.tls_ca_file = envOr("QX_PLATFORM_APK_BUILD_CA");
    qx::http::Client client(opts);
    qx::Json j = qx::Json::object();
    j["status"] = status;
    j["body"] = body;
    qx::http::ClientRequest req("POST", envOr("QX_PLATFORM_APK_BUILD_URL") + "/sim/apk-build/answer");
    req.body = j.dump();
    auto ctx = qx::Context().with_timeout(60s);
    auto r = co_await client.request(qx::whole(ctx), std::move(req));
    if (r->status != 200) throw std::runtime_error("apk build answer: " + r->status_text());
  }());
}

// The Android build triggers the simulated service received, in order.
std::vector<qx::Json> apkBuildCalls() {
  std::vector<qx::Json> out;
  std::istringstream in(readFile(envOr("QX_PLATFORM_SYSAPI_CALLS")));
  for (std::string line; std::getline(in, line);) {
    auto j = qx::Json::parse(line);
    if (j.value("method", "") == "apk_build.trigger") out.push_back(j);
  }
  return out;
}

std::string sha256Hex(const std::string& data) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", md[i]);
    hex += b;
  }
  return hex;
}

qx::Json postJSON(const std::string& path, const std::string& body, int& status) {
  auto r = request("", "POST", path, body);
  status = r.status;
  try {
    return r.json();
  } catch (const std::exception&) {
    return r.body;
  }
}

TEST(PublishRoad, CreateRelayUpdateDelete) {
  writeState("alpha", R"({"name": "alpha", "network_mode": "nat"})");
  auto daemon = startDaemon();
  auto http = startHTTP(apkBuildEnv());
  ASSERT_TRUE(eventually([] {
    auto r = request("", "GET", "/api/publish/status");
    return r.status == 200 && r.json().value("ready", false);
  })) << daemon->log();
  EXPECT_EQ(request("", "GET", "/api/publish/status").body, "{\n  \"ready\": true,\n  \"port\": 53444\n}\n");

  InsideService svc("alpha");
  std::string up = "http://127.0.0.1:" + std::to_string(svc.port()) + "/app?k=v";

  // Bad input: the reader's or the rule's text, nothing stored.
  struct Bad {
    std::string body;
    int status;
    std::string err;
  };
  std::vector<Bad> bad = {
      {"{", 400, "unexpected end of JSON input"},
      {"", 400, "empty body"},
      {R"({"instance_name": "alpha", "upstream": ")" + up + R"(", "x": 1})", 400, "json: unknown field \"x\""},
      {R"({"instance_name": "alpha", "upstream": "ftp://127.0.0.1:1"})", 400, "upstream must be a valid http/https url"},
      {R"({"instance_name": "alpha", "upstream": "http://"})", 400, "upstream must include a host"},
      {R"({"instance_name": "alpha", "upstream": "http://127.0.0.1:+1"})", 400, "upstream must be a valid http/https url"},
      {R"({"instance_name": "alpha", "upstream": "http://127.0.0.1:1/#x"})", 400, "upstream must be a valid http/https url"},
      {R"({"instance_name": "bad name!", "upstream": "ftp://x"})", 400, "invalid name"},
  };
  for (const auto& b : bad) {
    int st = 0;
    auto j = postJSON("/api/publish/http/create", b.body, st);
    EXPECT_EQ(st, b.status) << b.body;
    EXPECT_EQ(j.is_object() ? j.value("error", "") : "", b.err) << b.body;
  }
  EXPECT_EQ(request("", "GET", "/api/publish/list").body, "[]\n");

  int st = 0;
  auto created = postJSON("/api/publish/http/create", R"({"instance_name": "alpha", "upstream": ")" + up + "\"}", st);
  ASSERT_EQ(st, 201) << created.dump();
  // A map with its keys in order, holding a record with its keys in field order.
  std::vector<std::string> keys, recordKeys;
  for (auto it = created.begin(); it != created.end(); ++it) keys.push_back(it.key());
  for (auto it = created["record"].begin(); it != created["record"].end(); ++it) recordKeys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"host_base_url", "ok", "record", "upstream_url"}));
  EXPECT_EQ(recordKeys, (std::vector<std::string>{"id", "token", "instance_name", "upstream", "created_at"}));
  std::string id = created["record"]["id"];
  std::string token = created["record"]["token"];
  EXPECT_EQ(created["record"]["created_at"], "");
  EXPECT_EQ(created["upstream_url"], "http://127.0.0.1:53444/publish/http/" + token + "/");
  struct stat sb {};
  ASSERT_EQ(::stat("/qorapp/var/quenlix/http-publishes.json", &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);

  auto list = request("", "GET", "/api/publish/list").json();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["host_endpoint"], "127.0.0.1:53444");
  EXPECT_FALSE(list[0]["created_at"].get<std::string>().empty());

  // Plain relay: path joined, queries joined, Host the upstream's, the interim 100 skipped.
  auto r = gatewayRaw("GET", "/publish/http/" + token + "/x/y?q=1");
  EXPECT_EQ(r.status, 200) << r.head;
  EXPECT_EQ(r.body, "target=/app/x/y?k=v&q=1 host=127.0.0.1:" + std::to_string(svc.port()));
  r = gatewayRaw("GET", "/publish/http/" + token);
  EXPECT_EQ(r.body, "target=/app/?k=v host=127.0.0.1:" + std::to_string(svc.port()));
  r = gatewayRaw("GET", "/publish/http/" + token + "/a%2Fb");
  EXPECT_EQ(r.body, "target=/app/a%2Fb?k=v host=127.0.0.1:" + std::to_string(svc.port()));

  // WebSocket both ways, the frame behind the 101 head included.
  std::string ws = run([&]() -> qx::awaitable<std::string> {
    auto ctx = qx::Context().with_timeout(60s);
    auto s = co_await qx::dial_tcp(qx::opening(ctx), kGateway);
    co_await s->write_all("GET /publish/http/" + token + "/ws HTTP/1.1\r\nHost: gw\r\nConnection: keep-alive, Upgrade\r\n"
                          "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    std::string got;
    char b[4096];
    auto need = [&](const std::string& what) -> qx::awaitable<void> {
      while (got.find(what) == std::string::npos) {
        std::size_t n = co_await s->read_some(b, sizeof b);
        if (n == 0) break;
        got.append(b, n);
      }
    };
    co_await need("hi");
    std::string payload = "ping";
    std::string f = "\x81";
    f += static_cast<char>(0x80 | payload.size());
    f += std::string("\x01\x02\x03\x04", 4);
    for (std::size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ "\x01\x02\x03\x04"[i % 4]);
    co_await s->write_all(f);
    co_await need("echo:ping");
    s->close();
    co_return got;
  }());
  EXPECT_NE(ws.find("HTTP/1.1 101"), std::string::npos) << ws;
  EXPECT_NE(ws.find("\x81\x02hi"), std::string::npos);
  EXPECT_NE(ws.find("echo:ping"), std::string::npos);

  // Server-sent events arrive while the stream is still open.
  std::string sse = run([&]() -> qx::awaitable<std::string> {
    auto ctx = qx::Context().with_timeout(60s);
    auto s = co_await qx::dial_tcp(qx::opening(ctx), kGateway);
    co_await s->write_all("GET /publish/http/" + token + "/sse HTTP/1.1\r\nHost: gw\r\n\r\n");
    std::string got;
    char b[4096];
    while (got.find("data: one") == std::string::npos) {
      std::size_t n = co_await s->read_some(b, sizeof b);
      if (n == 0) break;
      got.append(b, n);
    }
    s->close();
    co_return got;
  }());
  EXPECT_NE(sse.find("data: one"), std::string::npos) << sse;

  // Update to a port nothing listens on: the unavailable page; back again: relayed.
  auto updated = postJSON("/api/publish/http/update", R"({"id": ")" + id + R"(", "upstream": "http://127.0.0.1:1/?a=1&b=2"})", st);
  ASSERT_EQ(st, 200) << updated.dump();
  EXPECT_FALSE(updated["record"]["created_at"].get<std::string>().empty());
  r = gatewayRaw("GET", "/publish/http/" + token + "/");
  EXPECT_EQ(r.status, 502);
  if (r.body.find("<html") != std::string::npos) {
    EXPECT_NE(r.body.find("http://127.0.0.1:1/?a=1&amp;b=2"), std::string::npos);
    EXPECT_NE(r.body.find("instance=alpha"), std::string::npos);
  } else {
    ADD_FAILURE() << "not the unavailable page: " << r.body;
  }
  // User information, "<" and a space are kept as given; the password is stored but never shown.
  const std::string withCredentials = "http://u:secret@127.0.0.1:1/a<b c?a=1&b=2";
  const std::string shown = "http://u:***@127.0.0.1:1/a<b c?a=1&b=2";
  updated = postJSON("/api/publish/http/update", qx::Json{{"id", id}, {"upstream", withCredentials}}.dump(), st);
  ASSERT_EQ(st, 200) << updated.dump();
  EXPECT_EQ(updated["record"]["upstream"], shown);
  EXPECT_EQ(request("", "GET", "/api/publish/list").json()[0]["upstream"], shown);
  EXPECT_NE(readFile("/qorapp/var/quenlix/http-publishes.json").find("u:secret@"), std::string::npos);
  r = gatewayRaw("GET", "/publish/http/" + token + "/");
  EXPECT_EQ(r.status, 502);
  EXPECT_NE(r.body.find("upstream=http://u:***@127.0.0.1:1/a&lt;b c?a=1&amp;b=2"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("secret"), std::string::npos) << r.body;
  // Relayed with path and query escaped on the request line, and no user information in Host.
  updated = postJSON("/api/publish/http/update",
                     qx::Json{{"id", id}, {"upstream", "http://u:secret@127.0.0.1:" + std::to_string(svc.port()) +
                                                           "/a<b c?x=<1&y= 2"}}.dump(),
                     st);
  ASSERT_EQ(st, 200) << updated.dump();
  r = gatewayRaw("GET", "/publish/http/" + token + "/z?q=1");
  EXPECT_EQ(r.status, 200) << r.head;
  EXPECT_EQ(r.body, "target=/a%3Cb%20c/z?x=%3C1&y=%202&q=1 host=127.0.0.1:" + std::to_string(svc.port()));
  postJSON("/api/publish/http/update", R"({"id": ")" + id + R"(", "upstream": ")" + up + "\"}", st);
  EXPECT_EQ(st, 200);
  EXPECT_EQ(gatewayRaw("GET", "/publish/http/" + token + "/").status, 200);
  postJSON("/api/publish/http/update", R"({"id": "nope", "upstream": "ftp://x"})", st);
  EXPECT_EQ(st, 400);
  postJSON("/api/publish/http/update", R"({"id": "nope", "upstream": "http://x"})", st);
  EXPECT_EQ(st, 404);

  // Other paths, redirects and the token of blanks.
  EXPECT_EQ(gatewayRaw("GET", "/").status, 404);
  EXPECT_EQ(gatewayRaw("GET", "/publish/http/").status, 404);
  EXPECT_EQ(gatewayRaw("GET", "/publish/http/%20%20/").status, 404);
  EXPECT_EQ(gatewayRaw("GET", "/publish/http/nope/").status, 404);
  EXPECT_EQ(gatewayRaw("GET", "/publish/http").status, 301);
  EXPECT_EQ(gatewayRaw("GET", "/publish/http/x/../" + token + "/").status, 301);

  // A shell package: built, fetched by the simulated package manager from the gateway, installed.
  auto bad1 = postJSON("/api/publish/http/install-shell-hux",
                       R"({"id": ")" + id + R"(", "subdomain": "myapp", "title": "My App", "icon": "x"})", st);
  EXPECT_EQ(st, 400);
  EXPECT_EQ(bad1.value("error", ""), "json: unknown field \"icon\"");
  for (auto [body, err] : std::vector<std::pair<std::string, std::string>>{
           {R"({"id": " ", "subdomain": "a", "title": "t"})", "publish id is required"},
           {R"({"id": "x", "subdomain": "a", "title": " "})", "title is required"},
           {R"({"id": "x", "subdomain": "", "title": "t"})", "subdomain is required"},
           {R"({"id": "x", "subdomain": "-a", "title": "t"})", "invalid subdomain"}}) {
    auto j = postJSON("/api/publish/http/install-shell-hux", body, st);
    EXPECT_EQ(st, 400) << body;
    EXPECT_EQ(j.value("error", ""), err) << body;
  }
  // Multipart: a bad skip_auth, and a PNG bomb (a small file declaring a huge image).
  auto multipart = [&](const std::string& skipAuth, const std::string& icon) {
    std::string b = "--XyZ\r\nContent-Disposition: form-data; name=\"id\"\r\n\r\n" + id +
                    "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"subdomain\"\r\n\r\nmyapp"
                    "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nMy App"
                    "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"skip_auth\"\r\n\r\n" + skipAuth +
                    "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"icon\"; filename=\"i.png\"\r\n"
                    "Content-Type: image/png\r\n\r\n" + icon + "\r\n--XyZ--\r\n";
    return run([&]() -> qx::awaitable<Reply> {
      qx::http::Client client;
      qx::http::ClientRequest req;
      req.method = "POST";
      req.url = std::string("http://") + kAdminListen + "/api/publish/http/install-shell-hux";
      req.headers.set("Content-Type", "multipart/form-data; boundary=XyZ");
      req.body = b;
      auto ctx = qx::Context().with_timeout(60s);
      auto r = co_await client.request(qx::whole(ctx), std::move(req));
      Reply out;
      out.status = r->status;
      out.body = co_await r->read_all(SIZE_MAX);
      co_return out;
    }());
  };
  auto yes = multipart("yes", "");
  EXPECT_EQ(yes.status, 400);
  EXPECT_EQ(yes.json().value("error", ""), "skip_auth must be a boolean");
  std::string bomb = std::string("\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR\x00\x00\xea\x60\x00\x00\xea\x60\x08\x06\x00\x00\x00", 29);
  auto bombed = multipart("true", bomb);
  EXPECT_EQ(bombed.status, 400);
  EXPECT_EQ(bombed.json().value("error", ""), "icon must be a valid png image");
  EXPECT_EQ(request("", "GET", "/api/publish/list").json()[0].value("package_id", "x"), "");

  auto installed = postJSON("/api/publish/http/install-shell-hux",
                            R"({"id": ")" + id + R"(", "subdomain": "myapp", "title": "My App", "skip_auth": true})", st);
  ASSERT_EQ(st, 200) << installed.dump();
  EXPECT_EQ(installed["message"], "installed");
  std::string filePath = installed["file_path"];
  EXPECT_EQ(installed["install_url"], "http://127.0.0.1:53444/publish/hux/" + installed["file_name"].get<std::string>());
  EXPECT_EQ(installed["upstream_url"], "http://127.0.0.1:53444/publish/http/" + token + "/");
  // unzip lists the three members in order; Python reads both documents with the right types.
  std::string check = "unzip -Z1 '" + filePath + "' | tr '\\n' ' ' && python3 -c \"import sys, zipfile, yaml; z = zipfile.ZipFile(sys.argv[1]); "
                      "m = yaml.safe_load(z.read('manifest.yml')); p = yaml.safe_load(z.read('package.yml')); "
                      "print(repr(m['qor-sdk-version']), m['application']['public_path'], m['application']['upstreams'][0]['backend'], "
                      "p['admin_only'] is True, all(i.date_time == (1980, 0, 0, 0, 0, 0) and i.extra == b'' for i in z.infolist()))\" '" + filePath + "'";
  std::string got;
  if (FILE* f = ::popen(check.c_str(), "r")) {
    char b[512];
    while (std::fgets(b, sizeof b, f)) got += b;
    ::pclose(f);
  }
  EXPECT_EQ(got, "manifest.yml package.yml icon.png '0.1' ['/'] http://127.0.0.1:53444/publish/http/" + token + "/ True True\n");
  // The Android build was triggered over https with the package's id, name and icon.
  EXPECT_FALSE(installed.contains("apk_build_warning")) << installed.dump();
  auto calls = apkBuildCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["content_type"].get<std::string>().rfind("multipart/form-data; boundary=", 0), 0u);
  auto fields = calls[0]["request"];
  ASSERT_EQ(fields.size(), 3u) << fields.dump();
  EXPECT_EQ(fields[0]["name"], "app_id");
  EXPECT_EQ(fields[0]["value"].get<std::string>().rfind("autogen.quenlix.h", 0), 0u);
  EXPECT_EQ(fields[1]["name"], "app_name_map");
  EXPECT_EQ(fields[1]["value"], R"({"en":"My App","zh":"My App"})");
  EXPECT_EQ(fields[2]["name"], "app_icon");
  EXPECT_EQ(fields[2]["filename"], "icon.png");
  EXPECT_EQ(fields[2]["content_type"], "application/octet-stream");
  EXPECT_EQ(fields[2]["sha256"], sha256Hex(std::string(qx::admin::defaultAutogenIconPNG())));

  list = request("", "GET", "/api/publish/list").json();
  ASSERT_EQ(list.size(), 1u);
  std::string packageID = list[0]["package_id"];
  EXPECT_EQ(packageID.rfind("autogen.quenlix.h", 0), 0u);
  EXPECT_EQ(list[0]["app_domain"], "myapp.box.test");
  EXPECT_EQ(list[0]["app_url"], "https://myapp.box.test/");
  EXPECT_EQ(list[0]["skip_auth"], true);
  // The same title again: the same package id, installed again from the new file. The build
  // service refusing is a warning with its status and the first 1024 bytes of its answer.
  std::string refusal = "busy:" + std::string(2000, 'x');
  setAPKBuildAnswer(500, refusal);
  auto again = postJSON("/api/publish/http/install-shell-hux",
                        R"({"id": ")" + id + R"(", "subdomain": "myapp", "title": "My App"})", st);
  EXPECT_EQ(st, 200) << again.dump();
  EXPECT_EQ(again.value("apk_build_warning", false), true) << again.dump();
  EXPECT_EQ(again.value("apk_build_warning_detail", ""), "status 500: " + refusal.substr(0, 1024));
  setAPKBuildAnswer(201, "{}");
  EXPECT_EQ(request("", "GET", "/api/publish/list").json()[0]["package_id"], packageID);

  // Delete withdraws it: the token answers 404.
  auto del = postJSON("/api/publish/http/delete", R"({"id": ")" + id + "\"}", st);
  EXPECT_EQ(st, 200) << del.dump();
  EXPECT_EQ(del["message"], "deleted");
  EXPECT_EQ(gatewayRaw("GET", "/publish/http/" + token + "/").status, 404);
  postJSON("/api/publish/http/delete", R"({"id": ")" + id + "\"}", st);
  EXPECT_EQ(st, 404);
  postJSON("/api/publish/http/delete", R"({"id": "  "})", st);
  EXPECT_EQ(st, 400);

  // Uninstalled on the platform side: the next list drops the record.
  created = postJSON("/api/publish/http/create", R"({"instance_name": "alpha", "upstream": ")" + up + "\"}", st);
  ASSERT_EQ(st, 201);
  id = created["record"]["id"];
  token = created["record"]["token"];
  installed = postJSON("/api/publish/http/install-shell-hux",
                       R"({"id": ")" + id + R"(", "subdomain": "other", "title": "Other"})", st);
  ASSERT_EQ(st, 200) << installed.dump();
  list = request("", "GET", "/api/publish/list").json();
  ASSERT_EQ(list.size(), 1u);
  packageID = list[0]["package_id"];
  {
    // Synchronous gRPC from the test's own thread.
    auto gw = qor::sdk::NewAPIGateway(qx::Context().with_timeout(30s));
    grpc::ClientContext cc;
    cc.AddMetadata("x_qorapi_uid", "1000");
    cloud::morvith::apis::sys::UninstallRequest req;
    req.set_appid(packageID);
    google::protobuf::Empty out;
    auto status = gw->PkgManager->Uninstall(&cc, req, &out);
    gw->Close();
    EXPECT_TRUE(status.ok()) << status.error_message();
  }
  EXPECT_EQ(request("", "GET", "/api/publish/list").body, "[]\n");
  EXPECT_EQ(gatewayRaw("GET", "/publish/http/" + token + "/").status, 404);
}

// An https upstream with a self-signed certificate is relayed (the certificate is not checked).
TEST(PublishRoad, HTTPSUpstream) {
  char dir[] = "/tmp/qx-publish-tls-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::string d = dir;
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -keyout " + d +
                    "/k.pem -out " + d + "/c.pem >/dev/null 2>&1";
  int rc = std::system(cmd.c_str());
  std::string cert = readFile(d + "/c.pem"), key = readFile(d + "/k.pem");
  fs::remove_all(d);
  ASSERT_EQ(rc, 0);
  writeState("alpha", R"({"name": "alpha", "network_mode": "nat"})");
  auto daemon = startDaemon();
  auto http = startHTTP(apkBuildEnv());
  InsideService svc("alpha", {cert, key});
  int st = 0;
  auto created = postJSON("/api/publish/http/create",
                          R"({"instance_name": "alpha", "upstream": "https://127.0.0.1:)" + std::to_string(svc.port()) + R"(/base"})", st);
  ASSERT_EQ(st, 201) << created.dump();
  std::string token = created["record"]["token"];
  ASSERT_TRUE(eventually([&] {
    try {
      return gatewayRaw("GET", "/publish/http/" + token + "/x?y=1").status != 0;
    } catch (const std::exception&) {
      return false;
    }
  })) << daemon->log();
  auto r = gatewayRaw("GET", "/publish/http/" + token + "/x?y=1");
  EXPECT_EQ(r.status, 200) << r.head << r.body;
  EXPECT_EQ(r.body, "tls target=/base/x?y=1");
  postJSON("/api/publish/http/delete", R"({"id": ")" + created["record"]["id"].get<std::string>() + "\"}", st);
  EXPECT_EQ(st, 200);

  // Deleting an instance drops its published services; an unknown instance answers 404.
  postJSON("/api/publish/http/create", R"({"instance_name": "nosuch", "upstream": "http://127.0.0.1:1"})", st);
  EXPECT_EQ(st, 404);
  writeState("beta", R"({"name": "beta", "network_mode": "nat"})");
  created = postJSON("/api/publish/http/create", R"({"instance_name": "beta", "upstream": "http://127.0.0.1:1"})", st);
  ASSERT_EQ(st, 201) << created.dump();
  // Named with its owner too: that record goes with the instance as well.
  created = postJSON("/api/publish/http/create", R"({"instance_name": "beta@app.me", "upstream": "http://127.0.0.1:2"})", st);
  ASSERT_EQ(st, 201) << created.dump();
  ASSERT_EQ(request("", "GET", "/api/publish/list").json().size(), 2u);
  auto stopped = request("", "POST", "/api/stop", R"({"name": "beta"})");
  EXPECT_EQ(stopped.status, 200) << stopped.body;
  Reply deleted;
  // The simulator takes a moment to stop it: 409 until then.
  EXPECT_TRUE(eventually([&] {
    deleted = request("", "POST", "/api/delete", R"({"name": "beta"})");
    return deleted.status != 409;
  }));
  EXPECT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(request("", "GET", "/api/publish/list").body, "[]\n");
}

// The trigger itself against the simulated service: accepted answers, a refusal, and the
// TLS trust that only the CA setting gives.
TEST(PublishRoad, AndroidBuildTrigger) {
  std::string url = envOr("QX_PLATFORM_APK_BUILD_URL"), ca = envOr("QX_PLATFORM_APK_BUILD_CA");
  ASSERT_FALSE(url.empty());
  auto trigger = qx::admin::newAndroidAPKBuildTrigger();
  auto fire = [&](const std::string& base, const std::string& caFile, const std::string& name,
                  const std::string& icon) -> std::string {
    if (base.empty()) ::unsetenv("QUENLIX_HUX_APK_BUILD_BASE_URL");
    else ::setenv("QUENLIX_HUX_APK_BUILD_BASE_URL", base.c_str(), 1);
    if (caFile.empty()) ::unsetenv("QUENLIX_HUX_APK_BUILD_CA_FILE");
    else ::setenv("QUENLIX_HUX_APK_BUILD_CA_FILE", caFile.c_str(), 1);
    try {
      trigger->trigger("autogen.quenlix.h0123456789ab", name, icon);
      return "ok";
    } catch (const std::exception& e) {
      return qx::error_text(e);
    }
  };
  std::size_t before = apkBuildCalls().size();
  for (int status : {200, 201, 299}) {
    setAPKBuildAnswer(status, "{}");
    EXPECT_EQ(fire(url, ca, "  ", ""), "ok") << status;
  }
  // A blank name and no icon: the id alone.
  auto calls = apkBuildCalls();
  ASSERT_EQ(calls.size(), before + 3);
  EXPECT_EQ(calls.back()["request"].dump(), R"([{"name":"app_id","value":"autogen.quenlix.h0123456789ab"}])");
  setAPKBuildAnswer(201, "{}");
  EXPECT_EQ(fire(url + "/", ca, " A<b> ", "PNG"), "ok");
  calls = apkBuildCalls();
  EXPECT_EQ(calls.back()["request"][1]["value"], R"({"en":"A\u003cb\u003e","zh":"A\u003cb\u003e"})");
  EXPECT_EQ(calls.back()["request"][2]["size"], 3);

  struct Case {
    std::string what, base, caFile;
    int status;
    std::string answer, want;
  };
  std::string longBody(3000, 'e');
  longBody[0] = 'E';
  std::vector<Case> cases = {
      {"refused", url, ca, 500, longBody, "status 500: " + longBody.substr(0, 1024)},
      {"short refusal kept whole", url, ca, 302, " moved \n", "status 302:  moved \n"},
      {"not configured", "", ca, 201, "{}", "apk build service is not configured"},
  };
  for (const auto& c : cases) {
    setAPKBuildAnswer(c.status, c.answer);
    EXPECT_EQ(fire(c.base, c.caFile, "App", ""), c.want) << c.what;
  }
  setAPKBuildAnswer(201, "{}");
  // Without the CA setting the service's certificate does not verify; a missing CA file fails.
  std::string untrusted = fire(url, "", "App", "");
  EXPECT_NE(untrusted.find("certificate verify failed"), std::string::npos) << untrusted;
  std::string missing = fire(url, "/nonexistent/ca.pem", "App", "");
  EXPECT_EQ(missing.rfind("tls: cannot load CA file /nonexistent/ca.pem", 0), 0u) << missing;
  // Nothing listening: the transport's error.
  std::string refused = fire("https://127.0.0.1:1", ca, "App", "");
  EXPECT_NE(refused.find("connection refused"), std::string::npos) << refused;
  EXPECT_EQ(apkBuildCalls().size(), before + 3 + 1 + 2);
  ::unsetenv("QUENLIX_HUX_APK_BUILD_BASE_URL");
  ::unsetenv("QUENLIX_HUX_APK_BUILD_CA_FILE");
}

TEST(PublishRoad, PackageDownloads) {
  auto daemon = startDaemon();
  ASSERT_TRUE(eventually([] {
    try {
      return gatewayRaw("GET", "/").status == 404;
    } catch (const std::exception&) {
      return false;
    }
  })) << daemon->log();
  fs::create_directories("/qorapp/var/quenlix/autogen-hux");
  std::ofstream("/qorapp/var/quenlix/autogen-hux/p.hux") << "0123456789";
  auto r = gatewayRaw("GET", "/publish/hux/p.hux");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "0123456789");
  EXPECT_NE(r.head.find("Content-Type: application/octet-stream"), std::string::npos) << r.head;
  r = gatewayRaw("GET", "/publish/hux/p.hux", "Range: bytes=2-4\r\n");
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, "234");
  r = gatewayRaw("GET", "/publish/hux/p.hux", "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT\r\n");
  EXPECT_EQ(r.status, 304);
  EXPECT_EQ(gatewayRaw("HEAD", "/publish/hux/p.hux").status, 200);
  for (std::string bad : {"/publish/hux/", "/publish/hux/P.HUX", "/publish/hux/absent.hux", "/publish/hux/p.zip"})
    EXPECT_EQ(gatewayRaw("GET", bad).status, 404) << bad;
  EXPECT_EQ(gatewayRaw("GET", "/publish/hux").status, 301);
  fs::remove("/qorapp/var/quenlix/autogen-hux/p.hux");
}

// The gateway port held by another process: "port_in_use" until it is free, then ready.
TEST(PublishRoad, PortInUse) {
  auto http = startHTTP(apkBuildEnv());
  qx::ListenerPtr holder = qx::listen(qx::Runtime::global().executor(), ":53444");
  auto daemon = startDaemon();
  ASSERT_TRUE(eventually([] {
    return request("", "GET", "/api/publish/status").body ==
           "{\n  \"ready\": false,\n  \"port\": 53444,\n  \"warning_code\": \"port_in_use\"\n}\n";
  })) << daemon->log();
  holder->close();
  EXPECT_TRUE(eventually([] { return request("", "GET", "/api/publish/status").body == "{\n  \"ready\": true,\n  \"port\": 53444\n}\n"; }))
      << daemon->log();
  // One log line for the repeated failure.
  std::string log = daemon->log();
  auto first = log.find("quenlix hux publish gateway failed: listen tcp :53444: bind: address already in use");
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("quenlix hux publish gateway failed", first + 1), std::string::npos) << log;
}

TEST(PublishRoad, StatusWithoutDaemon) {
  auto http = startHTTP(apkBuildEnv());
  auto r = request("", "GET", "/api/publish/status");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\n  \"ready\": false,\n  \"port\": 53444\n}\n");
}

}  // namespace

int main(int argc, char** argv) { return adminroad::runRoadTests(argc, argv); }
