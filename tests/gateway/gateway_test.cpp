// The gateway against the simulated system API, inside a private platform
// root: mutual TLS with the fixed certificate files, the refusals that come
// from those files, the plaintext road, the bounded wait for readiness, Close,
// metadata as the server receives it, and the simulated package manager.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "gateway.h"
#include "gateway_test_util.hpp"
#include "qx/http_server.hpp"
#include "schema_registry.h"
#include "qx/runtime.hpp"
#include "qx/stream.hpp"

namespace {

using namespace std::chrono_literals;
using gwtest::TempDir;
namespace fs = std::filesystem;
namespace sys = qor::sdk::apis_sys;
namespace common = qor::sdk::apis_common;

// The schema packages start before anything else, as in the programs.
class SchemaStart : public ::testing::Environment {
 public:
  // GoogleTest runs an environment's SetUp before the first test's, so no fixture can reach the
  // gateway ahead of the schemas.
  void SetUp() override { qor::sdk::startSchemas(); }
};
// Registration happens as a side effect of initialising this variable, before the tests are run.
// GoogleTest takes ownership of the object, so nothing here deletes it.
[[maybe_unused]] auto* const kSchemaStart = ::testing::AddGlobalTestEnvironment(new SchemaStart);

const std::string kCertDir = "/qorapp/run/certs";
const std::string kSocket = "/qorapp/run/sys/qor-apis.socket";

// Gives each test two unrelated certificate sets and a fresh call log. A test installs one set as
// the application's files, starts a server with the same or the other set, and then opens a
// gateway, which finds the files through their fixed paths.
class GatewayTest : public ::testing::Test {
 public:
  void SetUp() override {
    // The fixed paths must be the private root's, never the host's.
    if (std::getenv("QX_PLATFORM_TMP") == nullptr) GTEST_SKIP() << "needs scripts/with-platform-root.sh";
    ::unsetenv(std::string(qor::sdk::GatewayAddressEnv).c_str());
    // These directories lie outside the temporary ones and outlive a test, so files of an earlier
    // test may still be there. That is why install() overwrites.
    fs::create_directories(kCertDir);
    fs::create_directories(fs::path(kSocket).parent_path());
    gwtest::makeCerts(a_.path().string());
    gwtest::makeCerts(b_.path().string());
    // Only the path is fixed here. The file appears when a server is started with it, and calls()
    // copes with its absence.
    calls_ = work_ / "calls.jsonl";
  }
  // The environment belongs to the whole process. An address left behind would send the next
  // test's gateway down the plaintext road.
  void TearDown() override { ::unsetenv(std::string(qor::sdk::GatewayAddressEnv).c_str()); }

  // The application's files from set: CA, certificate, key.
  void install(const TempDir& set) {
    // The CA goes in as box.crt, the file that decides which server certificates the gateway
    // trusts. Taking all three files from one set keeps certificate and key matching.
    fs::copy_file(set / "ca.crt", kCertDir + "/box.crt", fs::copy_options::overwrite_existing);
    fs::copy_file(set / "app.crt", kCertDir + "/app.crt", fs::copy_options::overwrite_existing);
    fs::copy_file(set / "app.key", kCertDir + "/app.key", fs::copy_options::overwrite_existing);
  }
  // The server on the fixed socket with the server certificate of serverSet,
  // checking client certificates against clientCA's CA; also in plaintext.
  std::unique_ptr<gwtest::SysApi> serve(const TempDir& serverSet, const TempDir& clientCA) {
    // Port 0 lets the system choose the plaintext port, so a test has to ask plainAddress() for
    // it. The server lives as long as the returned pointer, which the test must therefore keep.
    return std::make_unique<gwtest::SysApi>(std::vector<std::string>{
        "--socket", kSocket, "--ca", clientCA / "ca.crt", "--cert", serverSet / "server.crt", "--key",
        serverSet / "server.key", "--plain", "127.0.0.1:0", "--calls", calls_});
  }
  std::vector<nlohmann::json> calls() const {
    std::vector<nlohmann::json> out;
    // No log yet means no calls, so the result is an empty list rather than a read error.
    if (!fs::exists(calls_)) return out;
    std::istringstream in(gwtest::readFile(calls_));
    // The log holds one JSON object per line, and the result keeps the file's order. Tests rely on
    // that order when they look at the first and the last call.
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  TempDir a_, b_, work_;
  std::string calls_;
};

// Turns a throw into its text so that it can be compared directly. An empty result stands for no
// exception, and anything not derived from std::exception passes through.
std::string errorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// The user id travels under both keys, and a test below checks that the dash and underscore
// spellings each arrive unchanged.
void withUser(grpc::ClientContext& c, const std::string& uid) {
  c.AddMetadata("x-qx-user-id", uid);
  c.AddMetadata("x_qorapi_uid", uid);
}

std::map<std::string, sys::AppInfo> queryApps(qor::sdk::APIGateway& gw, const std::string& uid) {
  grpc::ClientContext c;
  withUser(c, uid);
  sys::QueryApplicationResponse reply;
  grpc::Status st = gw.PkgManager->QueryApplication(&c, sys::QueryApplicationRequest(), &reply);
  // A non-fatal check, since GoogleTest's ASSERT macros can't be used in a function that returns a
  // value. After a failed call the test goes on with whatever the reply holds.
  EXPECT_TRUE(st.ok()) << st.error_message();
  std::map<std::string, sys::AppInfo> out;
  // Keyed by application id, so two entries with the same id would collapse into the later one.
  for (const auto& app : reply.info_list()) out[app.appid()] = app;
  return out;
}

TEST_F(GatewayTest, MutualTlsServesUsersDevicesAndTheOwnersOfTheExampleInstances) {
  install(a_);
  // The server has to be up first, because NewAPIGateway returns only when the connection is
  // ready.
  auto server = serve(a_, a_);
  auto gw = qor::sdk::NewAPIGateway(qx::Context::background());

  grpc::ClientContext c1;
  common::ListUIDsReply uids;
  ASSERT_TRUE(gw->Users->ListUIDs(&c1, common::ListUIDsRequest(), &uids).ok());
  ASSERT_EQ(uids.uids_size(), 2);
  std::string admin;
  // The administrator is found by role and not by position in the list. The other tests use the
  // resulting id, 1000, directly.
  for (const auto& uid : uids.uids()) {
    grpc::ClientContext c;
    common::UserID id;
    id.set_uid(uid);
    common::UserInfo info;
    ASSERT_TRUE(gw->Users->QueryUserInfo(&c, id, &info).ok());
    if (info.role() == common::ROLE_ADMIN) admin = uid;
  }
  EXPECT_EQ(admin, "1000");

  grpc::ClientContext c2;
  withUser(c2, admin);
  common::ListEndDeviceRequest devReq;
  devReq.set_uid(admin);
  common::ListEndDeviceReply devices;
  ASSERT_TRUE(gw->Devices->ListEndDevices(&c2, devReq, &devices).ok());
  ASSERT_EQ(devices.devices_size(), 1);
  EXPECT_FALSE(devices.devices(0).device_api_url().empty());

  // Every owner of the simulator's example instances is an installed
  // application with a domain and a title.
  auto apps = queryApps(*gw, admin);
  // The expected owners are read from the simulator's own data file, so a new example instance is
  // covered without touching this test.
  auto instances = nlohmann::json::parse(gwtest::readFile(QX_SIM_INSTANCES));
  for (const auto& inst : instances["instances"]) {
    // An instance without an owner yields an empty id, which the lookup below then reports as
    // missing.
    std::string owner = inst.value("owner_deploy_id", "");
    SCOPED_TRACE(owner);
    // Must be fatal: operator[] below would otherwise insert an empty entry for an unknown owner
    // and check that.
    ASSERT_TRUE(apps.count(owner));
    EXPECT_FALSE(apps[owner].domain().empty());
    EXPECT_FALSE(apps[owner].title().empty());
    EXPECT_EQ(apps[owner].status(), sys::Installed);
  }

  // Metadata keys reach the server as sent; calls without identity carry none.
  auto seen = calls();
  ASSERT_FALSE(seen.empty());
  // queryApps was the last call made, so its entry is the last one in the log. A further gateway
  // call placed before calls() would break this.
  const auto& last = seen.back();
  EXPECT_EQ(last["method"], "/cloud.morvith.apis.sys.PackageManager/QueryApplication");
  EXPECT_EQ(last["metadata"].value("x-qx-user-id", ""), "1000");
  EXPECT_EQ(last["metadata"].value("x_qorapi_uid", ""), "1000");
  EXPECT_EQ(seen.front()["method"], "/cloud.morvith.apis.common.UserManager/ListUIDs");
  // ListUIDs was sent without withUser, so the key must be absent, which shows that the gateway
  // adds no identity of its own.
  EXPECT_FALSE(seen.front()["metadata"].contains("x_qorapi_uid"));
  EXPECT_FALSE(gw->Close().has_value());
}

TEST_F(GatewayTest, CertificateFilesAndAddressDecideTheRoad) {
  // One row per setup. files prepares the directory, serverFromOtherCA picks the server's
  // certificate, address chooses the road, and error is the exact text NewAPIGateway has to throw.
  struct Case {
    std::string name;
    // Gets the fixture as an argument, so the table's lambdas need no captures and can still reach
    // install() and both certificate sets.
    std::function<void(GatewayTest&)> files;  // lays out /qorapp/run/certs
    bool serverFromOtherCA = false;
    std::optional<std::string> address;  // "PLAIN": the server's plaintext address
    std::chrono::milliseconds timeout{0};  // 0: no deadline of the caller's
    std::string error;                     // "" = a ready gateway
  };
  // In the row "plaintext address" the server's certificate comes from B, which the installed
  // files don't trust. A ready gateway there shows that TLS was not used.
  const Case cases[] = {
      {"matching files", [](GatewayTest& t) { t.install(t.a_); }, false, std::nullopt, 0ms, ""},
      {"CA file with two certificates trusts the second",
       [](GatewayTest& t) {
         t.install(t.a_);
         // CA A stands first and CA B second, while the server shows a certificate from B.
         // Trusting only the first block would keep the gateway from getting ready, so this row
         // proves that the whole file is read.
         gwtest::writeFile(kCertDir + "/box.crt", gwtest::readFile(t.a_ / "ca.crt") + gwtest::readFile(t.b_ / "ca.crt"));
       },
       true, std::nullopt, 0ms, ""},
      {"server certificate from another CA keeps the dial waiting", [](GatewayTest& t) { t.install(t.a_); }, true,
       std::nullopt, 1500ms, "context deadline exceeded"},
      {"missing key",
       [](GatewayTest& t) {
         // install() puts the full set in place and the row then spoils one file, so the error can
         // come from that file alone.
         t.install(t.a_);
         fs::remove(kCertDir + "/app.key");
       },
       false, std::nullopt, 0ms, "open /qorapp/run/certs/app.key: no such file or directory"},
      {"missing key with a plaintext address set",
       [](GatewayTest& t) {
         // The same error as without an address: the certificate files are loaded and checked even
         // when the plaintext road is chosen.
         t.install(t.a_);
         fs::remove(kCertDir + "/app.key");
       },
       false, "PLAIN", 0ms, "open /qorapp/run/certs/app.key: no such file or directory"},
      {"key of another certificate",
       [](GatewayTest& t) {
         // The certificate stays A's and the key becomes B's. Each file is valid alone, so only
         // comparing the pair can find the mismatch.
         t.install(t.a_);
         fs::copy_file(t.b_ / "app.key", kCertDir + "/app.key", fs::copy_options::overwrite_existing);
       },
       false, std::nullopt, 0ms, "tls: private key does not match public key"},
      {"CA file holding only a private key",
       [](GatewayTest& t) {
         // The file exists and is readable but holds no certificate, which gives a different error
         // from a missing file.
         t.install(t.a_);
         fs::copy_file(t.a_ / "ca.key", kCertDir + "/box.crt", fs::copy_options::overwrite_existing);
       },
       false, std::nullopt, 0ms, "credentials: failed to append certificates"},
      {"plaintext address", [](GatewayTest& t) { t.install(t.a_); }, true, "PLAIN", 0ms, ""},
      {"a single space is an address, dialled as given", [](GatewayTest& t) { t.install(t.a_); }, false, " ",
       700ms, "context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each row from an empty directory, so a file removed or replaced by one row can't
    // decide the next.
    fs::remove_all(kCertDir);
    fs::create_directories(kCertDir);
    c.files(*this);
    // The server always checks clients against CA A; its own certificate
    // comes from A or from B.
    auto server = serve(c.serverFromOtherCA ? b_ : a_, a_);
    // Comes after serve() because the plaintext port is known only once the server runs. Without
    // an address the variable is removed, since the previous row may have set it.
    if (c.address) {
      std::string addr = *c.address == "PLAIN" ? server->plainAddress() : *c.address;
      ::setenv(std::string(qor::sdk::GatewayAddressEnv).c_str(), addr.c_str(), 1);
    } else {
      ::unsetenv(std::string(qor::sdk::GatewayAddressEnv).c_str());
    }
    // Rows that end in a file error or a ready gateway need no deadline. Rows that wait for a
    // connection that never gets ready set a short one to keep the test quick.
    qx::Context ctx = c.timeout.count() > 0 ? qx::Context::background().with_timeout(c.timeout) : qx::Context::background();
    const auto t0 = std::chrono::steady_clock::now();
    std::unique_ptr<qor::sdk::APIGateway> gw;
    std::string err = errorOf([&] { gw = qor::sdk::NewAPIGateway(ctx); });
    EXPECT_EQ(err, c.error);
    // Just the lower bound is checked, so a slow machine can't fail the row.
    if (c.timeout.count() > 0 && !c.error.empty()) {
      // The context's error comes at its deadline, not before.
      EXPECT_GE(std::chrono::steady_clock::now() - t0, c.timeout);
    }
    // The check of err isn't fatal, so gw may be null here after an unexpected error. The
    // remaining rows still run.
    if (c.error.empty() && gw) {
      grpc::ClientContext call;
      sys::QueryApplicationResponse reply;
      grpc::Status st = gw->PkgManager->QueryApplication(&call, sys::QueryApplicationRequest(), &reply);
      EXPECT_TRUE(st.ok()) << st.error_message();
      // Each row starts a new server, which begins with two installed applications. The call also
      // proves that the connection carries requests.
      EXPECT_EQ(reply.info_list_size(), 2);
      gw->Close();
    }
  }
}

TEST_F(GatewayTest, AbsentSocketEndsWithTheContextsError) {
  install(a_);
  // Guards the precondition: a socket left by another test could let the dial succeed and make the
  // test meaningless.
  ASSERT_FALSE(fs::exists(kSocket));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(errorOf([] { qor::sdk::NewAPIGateway(qx::Context::background().with_timeout(800ms)); }),
            "context deadline exceeded");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 800ms);

  // A cancellation ends the wait with the cancellation, whenever it comes.
  qx::Context ctx = qx::Context::background().with_cancel();
  std::string err;
  // err is written on the dialing thread and read only after join(), so it needs no lock. The
  // cancellation may arrive before or during the dial, and both must give the same text.
  std::thread dial([&] { err = errorOf([&] { qor::sdk::NewAPIGateway(ctx); }); });
  ctx.cancel();
  dial.join();
  EXPECT_EQ(err, "context canceled");
}

TEST_F(GatewayTest, WithoutADeadlineTheWaitHasOurBound) {
  install(a_);
  const auto t0 = std::chrono::steady_clock::now();
  // No server runs, and the background context never ends by itself. The gateway's own bound must
  // stop the wait, with the same text as a caller's deadline.
  EXPECT_EQ(errorOf([] { qor::sdk::NewAPIGateway(qx::Context::background()); }), "context deadline exceeded");
  // Only a lower bound, so this test takes at least DialWaitBound of real time.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, qor::sdk::DialWaitBound);
}

// A TCP listener that accepts and never answers: a package download that hangs.
class SilentPeer {
 public:
  // The port in the zeroed address is 0, so bind picks a free one and getsockname writes it back
  // into addr. SOCK_CLOEXEC keeps the socket out of programs that the test process starts.
  SilentPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The calls run from left to right and stop at the first failure, so port_ is read only from a
    // bound, listening socket.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("listen failed");
    port_ = ntohs(addr.sin_port);
  }
  ~SilentPeer() {
    // Stays -1 if nobody connected, and then there is nothing to close.
    if (conn_ >= 0) ::close(conn_);
    ::close(fd_);
  }
  int port() const { return port_; }
  // Waits for the one connection (a failure guard of a minute, not a timing).
  bool accepted() {
    pollfd p{fd_, POLLIN, 0};
    // poll returns 1 when a connection is waiting, 0 after the minute and -1 on an error. The last
    // two count as no connection, so accept4 is never left blocking.
    if (::poll(&p, 1, 60000) != 1) return false;
    // The connection is kept open and unanswered until the object is destroyed, which holds the
    // download, and with it the Install call, in flight.
    conn_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return conn_ >= 0;
  }

 private:
  int fd_ = -1, conn_ = -1, port_ = 0;
};

TEST_F(GatewayTest, CloseCancelsCallsInFlightAndLaterCalls) {
  install(a_);
  auto server = serve(a_, a_);
  auto gw = qor::sdk::NewAPIGateway(qx::Context::background());
  SilentPeer peer;

  grpc::Status inFlight;
  // Install blocks until the server answers, so it needs its own thread. The thread's name hides
  // the fixture's install() from here on. inFlight is written there and may be read only after
  // join().
  std::thread install([&] {
    grpc::ClientContext c;
    withUser(c, "1000");
    sys::InstallRequest req;
    req.set_url("http://127.0.0.1:" + std::to_string(peer.port()) + "/pkg.hux");
    google::protobuf::Empty reply;
    inFlight = gw->PkgManager->Install(&c, req, &reply);
  });
  // The server is downloading: the call is in flight.
  bool accepted = peer.accepted();
  // Not fatal on purpose: leaving the function here would destroy a thread that is still joinable,
  // and that terminates the program.
  EXPECT_TRUE(accepted);
  // Must come before join(), because closing the gateway is what ends the hanging call.
  EXPECT_FALSE(gw->Close().has_value());
  install.join();
  EXPECT_EQ(inFlight.error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_EQ(inFlight.error_message(), qor::sdk::ConnClosingText);

  grpc::ClientContext later;
  sys::QueryApplicationResponse reply;
  // The stubs stay usable after Close: a late call gets a status back, CANCELLED. The second one
  // below shows the same for another service of the gateway.
  grpc::Status st = gw->PkgManager->QueryApplication(&later, sys::QueryApplicationRequest(), &reply);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::CANCELLED);
  grpc::ClientContext later2;
  common::ListUIDsReply uids;
  EXPECT_EQ(gw->Users->ListUIDs(&later2, common::ListUIDsRequest(), &uids).error_code(), grpc::StatusCode::CANCELLED);

  // Closing twice is allowed but not silent: the first Close returned no error, the second returns
  // one with the text that the cancelled call carried.
  auto second = gw->Close();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(std::string(second->what()), qor::sdk::ConnClosingText);
}

// Builds the archive in a 64 KiB buffer, so the entries and the zip's own records must fit into
// that together. libarchive keeps the number of bytes written in used.
std::string zipOf(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out(1 << 16, '\0');
  size_t used = 0;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_open_memory(a, out.data(), out.size(), &used);
  for (const auto& [name, data] : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    // Size and type belong to the header, so they are set before archive_write_header, and the
    // data follows it.
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_write_header(a, e);
    archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  }
  // Closing writes the zip's central directory, without which the archive is incomplete. used has
  // its final value only after this, so the buffer is cut to size below.
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

TEST_F(GatewayTest, InstallDownloadsAZipWithAManifestAndUninstallRemovesIt) {
  // Its name and subdomain differ from those installFrom sends, so the title and domain of the
  // installed application show which source was used.
  const std::string manifest =
      "qor-sdk-version: \"0.1\"\npackage: demo.published\nversion: 0.0.1-autogen\nname: From Manifest\n"
      "application:\n    subdomain: frommanifest\n";
  // Maps request paths to bodies. The handler answers 404 for a path not listed, which
  // /missing.hux relies on. It holds the map by reference, so the map must outlive the server.
  const std::map<std::string, std::string> files{
      {"/ok.hux", zipOf({{"manifest.yml", manifest}, {"package.yml", "package: demo.published\n"}})},
      {"/no-manifest.hux", zipOf({{"package.yml", "package: demo.published\n"}})},
      {"/not-a-zip.hux", "plain text"},
  };
  qx::Runtime rt(2, 2);
  auto listener = qx::listen(rt.executor(), "127.0.0.1:0");
  auto http = std::make_shared<qx::http::Server>(
      [&files](qx::http::Request& req, qx::http::ResponseWriter& w) -> qx::http::awaitable<void> {
        auto it = files.find(req.path);
        int status = it == files.end() ? 404 : 200;
        std::string body = it == files.end() ? std::string("not found") : it->second;
        co_await qx::http::write_all(w, status, "application/zip", body);
      });
  // The package server runs in the background on rt while the test's own thread makes blocking
  // gateway calls.
  qx::spawn(rt.executor(), http->serve(listener), "package server");
  const std::string base = "http://127.0.0.1:" + std::to_string(listener->port());

  install(a_);
  auto server = serve(a_, a_);
  auto gw = qor::sdk::NewAPIGateway(qx::Context::background());
  // Installs from the package server under user 1000 and returns the status for the caller to
  // judge. With named false only the URL is sent, leaving id, subdomain and title to the manifest.
  auto installFrom = [&](const std::string& path, bool named) {
    grpc::ClientContext c;
    withUser(c, "1000");
    sys::InstallRequest req;
    req.set_url(base + path);
    if (named) {
      req.set_appid("demo.published");
      req.set_subdomain("pub");
      req.set_title("Published");
    }
    google::protobuf::Empty reply;
    return gw->PkgManager->Install(&c, req, &reply);
  };

  struct Refusal {
    std::string path, text;
  };
  // Three ways a package can be unusable: content that is no zip, a zip without manifest.yml, and
  // a failed download. All give the same status code, so the text has to tell them apart.
  for (const Refusal& r : {Refusal{"/not-a-zip.hux", "package is not a zip archive"},
                           Refusal{"/no-manifest.hux", "package holds no manifest.yml"},
                           Refusal{"/missing.hux", "404 Not Found"}}) {
    SCOPED_TRACE(r.path);
    grpc::Status st = installFrom(r.path, true);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    // Looks for the text anywhere in the message, so words around it may change.
    EXPECT_NE(st.error_message().find(r.text), std::string::npos) << st.error_message();
    // A refused package must leave nothing installed. It also ensures that the successful install
    // below starts from a clean list.
    EXPECT_FALSE(queryApps(*gw, "1000").count("demo.published"));
  }

  // Named in the request: its names win; without them, the manifest's.
  grpc::Status st = installFrom("/ok.hux", true);
  ASSERT_TRUE(st.ok()) << st.error_message();
  auto apps = queryApps(*gw, "1000");
  ASSERT_TRUE(apps.count("demo.published"));
  EXPECT_EQ(apps["demo.published"].title(), "Published");
  // The domain is the subdomain followed by the box's own name: "pub" becomes "pub.box.test".
  EXPECT_EQ(apps["demo.published"].domain(), "pub.box.test");
  EXPECT_EQ(apps["demo.published"].owner(), "1000");
  // Installs the same id again without uninstalling first. This has to succeed and replace the
  // title and domain.
  ASSERT_TRUE(installFrom("/ok.hux", false).ok());
  apps = queryApps(*gw, "1000");
  EXPECT_EQ(apps["demo.published"].title(), "From Manifest");
  EXPECT_EQ(apps["demo.published"].domain(), "frommanifest.box.test");
  // The two applications the simulator starts with plus this one. The second install replaced the
  // entry and didn't add another.
  EXPECT_EQ(apps.size(), 3u);

  auto uninstall = [&] {
    grpc::ClientContext c;
    withUser(c, "1000");
    sys::UninstallRequest req;
    req.set_appid("demo.published");
    google::protobuf::Empty reply;
    return gw->PkgManager->Uninstall(&c, req, &reply);
  };
  EXPECT_TRUE(uninstall().ok());
  EXPECT_FALSE(queryApps(*gw, "1000").count("demo.published"));
  // The second removal finds nothing, so uninstalling an absent application is an error and not a
  // silent success.
  EXPECT_EQ(uninstall().error_code(), grpc::StatusCode::NOT_FOUND);

  // Each logged Install overwrites this flag, refused ones included, so in the end it tells
  // whether the last of them carried the user id.
  bool sawInstallIdentity = false;
  for (const auto& call : calls()) {
    if (call["method"] == "/cloud.morvith.apis.sys.PackageManager/Install")
      sawInstallIdentity = call["metadata"].value("x_qorapi_uid", "") == "1000";
  }
  EXPECT_TRUE(sawInstallIdentity);
  gw->Close();
  http->close();
  listener->close();
}

}  // namespace

namespace {

// The system API that scripts/with-platform-root.sh starts by itself (run
// without QX_PLATFORM_SYSAPI=none): the application's files it lays out under
// /qorapp/run/certs open a gateway to it.
TEST(PlatformRootSysApi, ServesTheApplicationsCertificates) {
  const char* log = std::getenv("QX_PLATFORM_SYSAPI_CALLS");
  // Unset and empty both mean that no call log is offered. Skipping here keeps the gateway from
  // waiting for a server that isn't there.
  if (log == nullptr || *log == '\0') GTEST_SKIP() << "the platform root runs no system API";
  // Starts no server and installs no certificates, unlike the fixture's tests, so success depends
  // on what the platform root has laid out.
  auto gw = qor::sdk::NewAPIGateway(qx::Context::background());
  grpc::ClientContext c;
  common::ListUIDsReply uids;
  grpc::Status st = gw->Users->ListUIDs(&c, common::ListUIDsRequest(), &uids);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(uids.uids_size(), 2);
  // Finding the method in the platform's own log shows that its system API answered this call.
  EXPECT_NE(gwtest::readFile(log).find("/cloud.morvith.apis.common.UserManager/ListUIDs"), std::string::npos);
  gw->Close();
}

}  // namespace
