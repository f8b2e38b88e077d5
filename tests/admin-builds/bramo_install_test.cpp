// The bramo preinstall against a real local HTTPS server with its own test CA.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <openssl/evp.h>

#include <qx/error.hpp>
#include <qx/runtime.hpp>

#include "../admin-instances/test_util.h"
#include "builds/rootfs_assets.h"

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;

namespace qx::admin {
namespace {

using qxtest::readFile;
using qxtest::TempDir;

// Gives the digest as lowercase hex, two digits a byte, so the 32 bytes of SHA-256 become 64
// characters.
std::string sha256Hex(const std::string& data) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), sum, &n, EVP_sha256(), nullptr);
  std::string out;
  // Two digits and the terminating NUL that snprintf writes.
  char hex[3];
  for (unsigned int i = 0; i < n; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", sum[i]);
    out += hex;
  }
  return out;
}

// Every name in dir (empty when dir is missing).
std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // With ec the constructor gives the end iterator for a missing dir instead of throwing, so the
  // result is just empty.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); ++it)
    out.push_back(fs::relative(it->path(), dir).string());
  // Directory order is unspecified; sorting lets callers compare with a fixed list.
  std::sort(out.begin(), out.end());
  return out;
}

// One HTTPS request per connection on 127.0.0.1, answered with the set status and body.
class TlsServer {
 public:
  explicit TlsServer(const fs::path& certDir) : tls_(ssl::context::tls_server), acc_(io_) {
    tls_.use_certificate_chain_file((certDir / "server.crt").string());
    tls_.use_private_key_file((certDir / "server.key").string(), ssl::context::pem);
    // Port 0 lets the system pick a free port, which is read back below once the socket is bound.
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acc_.open(ep.protocol());
    acc_.bind(ep);
    acc_.listen();
    port_ = acc_.local_endpoint().port();
    // Started last: the socket already listens and every member is initialised, including those
    // declared after thread_.
    thread_ = std::thread([this] { serve(); });
  }
  // serve() blocks in accept, so stop_ is set first and then a throwaway connection wakes it. The
  // other way round, the loop could take that connection as a client and block again, and join
  // would hang.
  ~TlsServer() {
    stop_ = true;
    boost::system::error_code ec;
    tcp::socket wake(io_);
    wake.connect(acc_.local_endpoint(), ec);
    thread_.join();
  }
  void answer(std::string status, std::string body) {
    std::lock_guard lk(mu_);
    status_ = std::move(status);
    body_ = std::move(body);
  }
  // Counts only connections that finished the handshake and sent a whole request head, so a client
  // that rejects the certificate leaves it at 0.
  int requests() const { return requests_; }
  std::uint16_t port() const { return port_; }

 private:
  void serve() {
    while (true) {
      tcp::socket sock(io_);
      boost::system::error_code ec;
      acc_.accept(sock, ec);
      // Tested before ec, so the wake-up connection ends the loop whether or not accept succeeded.
      if (stop_) return;
      if (ec) continue;
      ssl::stream<tcp::socket&> s(sock, tls_);
      s.handshake(ssl::stream_base::server, ec);
      if (ec) continue;  // a client that does not trust us ends here
      std::string head;
      asio::read_until(s, asio::dynamic_buffer(head), "\r\n\r\n", ec);
      if (ec) continue;
      // Counted before the reply goes out, so a client that has its answer is already included.
      ++requests_;
      std::string reply;
      {
        // The lock covers building the reply and not the write, so answer() never waits for a slow
        // client.
        std::lock_guard lk(mu_);
        reply = "HTTP/1.1 " + status_ + "\r\nContent-Length: " + std::to_string(body_.size()) +
                "\r\nConnection: close\r\n\r\n" + body_;
      }
      asio::write(s, asio::buffer(reply), ec);
      sock.shutdown(tcp::socket::shutdown_both, ec);
    }
  }

  // Declared before acc_, which is built on it and must be destroyed first.
  asio::io_context io_;
  ssl::context tls_;
  tcp::acceptor acc_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::mutex mu_;
  std::string status_ = "200 OK";
  std::string body_;
};

// Sets a variable for one scope and puts the earlier state back. The name is kept as a pointer, so
// it must outlive the object; the tests pass literals.
class EnvVar {
 public:
  EnvVar(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvVar() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  // Empty when the variable was unset, which differs from set to an empty string: the destructor
  // then unsets it.
  std::optional<std::string> old_;
};

// Two certificate sets: the client trusts the first CA (SSL_CERT_FILE) and not the second. Made
// once per process: the client reads its trust store once, at its first TLS connection.
struct TestCerts {
  TempDir dir;
  // Carries the outcome to SetUp, which can fail the test. After one failed command the && skips
  // the next.
  bool made = true;
  TestCerts() {
    for (const char* set : {"trusted", "stranger"}) {
      std::string cmd = std::string(QX_MAKE_TEST_CERTS) + " " + (dir.path / set).string();
      made = made && std::system(cmd.c_str()) == 0;
    }
    ::setenv("SSL_CERT_FILE", (dir.path / "trusted/ca.crt").c_str(), 1);
  }
};

class BramoInstall : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(certs().made); }
  // Built at the first SetUp, hence before any test connects, so SSL_CERT_FILE is in place when
  // the client reads its trust store.
  static TestCerts& certs() {
    static TestCerts c;
    return c;
  }
  static fs::path certDir(const char* set) { return certs().dir.path / set; }

  qx::Runtime rt{1, 2};

  // Lets errors through to the test, unlike warn(), which expects them as text.
  void install(const fs::path& tree) { qx::block_on(rt.executor(), ensureBRAMOBinaryInstalled(qx::Context(), tree.string())); }
  // The progress lines of a preinstall that must not throw.
  std::string warn(const fs::path& tree) {
    // Shared with the sink, so the string lives as long as any copy of the sink does.
    auto lines = std::make_shared<std::string>();
    progressSink sink = [lines](std::string_view l) { *lines += l; };
    qx::block_on(rt.executor(), warnBRAMOBinaryInstall(qx::Context(), tree.string(), sink));
    return *lines;
  }
};

const std::string kBinary = [] {
  // The literal is split because "\x7fELF" would take the E as a third hex digit.
  std::string s = "\x7f" "ELF fake bramo\n";
  // 131 is odd, so the low byte runs through all 256 values (7, 138, 13, ...) before repeating;
  // NULs and newlines are among them, and text handling would spoil the content.
  for (int i = 0; s.size() < 300 * 1024; ++i) s += static_cast<char>((i * 131 + 7) & 0xff);
  return s;
}();

TEST_F(BramoInstall, DownloadsIntoTheTree) {
  TlsServer server(certDir("trusted"));
  server.answer("200 OK", kBinary);
  EnvVar url("QUENLIX_HUX_BRAMO_BINARY_URL", "https://localhost:" + std::to_string(server.port()) + "/bramo/bramo");
  EnvVar sum("QUENLIX_HUX_BRAMO_BINARY_SHA256", sha256Hex(kBinary));
  TempDir t;
  // Only etc exists, so the install has to create usr/bin itself.
  fs::create_directories(t.path / "etc");
  EXPECT_EQ(warn(t.path), "");
  fs::path target = t.path / "usr/bin/bramo";
  struct stat st {};
  // lstat does not follow links, so a symlink at the target would fail the regular file check.
  ASSERT_EQ(::lstat(target.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The mask keeps the setuid, setgid and sticky bits, so they must be clear too.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(readFile(target), kBinary);
  EXPECT_EQ(namesIn(t.path / "usr"), (std::vector<std::string>{"bin", "bin/bramo"}));  // no temporary file left
  EXPECT_EQ(server.requests(), 1);
}

// Every failure is one warning line, and the tree is left without a target or temporary file.
TEST_F(BramoInstall, FailuresBecomeAWarning) {
  struct Case {
    const char* what;
    const char* certs;
    const char* status;
    std::string digest;
    bool byAddress;        // the URL names 127.0.0.1, the certificate only "localhost"
    std::string error;     // the whole error text, or a part of it when partial
    bool partial;
    // 1 where the request is answered and then refused, 0 where the handshake already fails.
    int requests;
  };
  const Case cases[] = {
      {"digest mismatch", "trusted", "200 OK", sha256Hex("another file"), false, "digest mismatch", true, 1},
      {"empty digest", "trusted", "200 OK", "", false, "digest mismatch", true, 1},
      {"not found", "trusted", "404 Not Found", sha256Hex(kBinary), false, "download bramo binary failed: 404 Not Found",
       false, 1},
      {"untrusted certificate", "stranger", "200 OK", sha256Hex(kBinary), false, "certificate verify failed", true, 0},
      {"certificate for another name", "trusted", "200 OK", sha256Hex(kBinary), true, "certificate verify failed",
       true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new server for each case starts the request count at 0.
    TlsServer server(certDir(c.certs));
    server.answer(c.status, kBinary);
    std::string host = c.byAddress ? "127.0.0.1" : "localhost";
    EnvVar url("QUENLIX_HUX_BRAMO_BINARY_URL", "https://" + host + ":" + std::to_string(server.port()) + "/bramo/bramo");
    EnvVar sum("QUENLIX_HUX_BRAMO_BINARY_SHA256", c.digest);
    TempDir t;
    fs::create_directories(t.path / "etc");
    std::string out = warn(t.path);
    const std::string prefix = "WARNING: failed to preinstall bramo: ";
    ASSERT_TRUE(out.starts_with(prefix)) << out;
    ASSERT_TRUE(out.ends_with("\n")) << out;
    // Cuts the prefix and the final newline. For the 404 case out has 81 characters: 37 of prefix,
    // 43 of error and the newline.
    std::string error = out.substr(prefix.size(), out.size() - prefix.size() - 1);
    EXPECT_EQ(error.find('\n'), std::string::npos) << out;
    if (c.partial)
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    else
      EXPECT_EQ(error, c.error);
    // symlink_status looks at the link itself, so even a dangling link would count as a leftover.
    EXPECT_FALSE(fs::exists(fs::symlink_status(t.path / "usr/bin/bramo")));
    for (const auto& n : namesIn(t.path / "usr")) EXPECT_EQ(n.find(".bramo-"), std::string::npos) << n;
    EXPECT_EQ(server.requests(), c.requests);
  }
}

TEST_F(BramoInstall, ExistingTargetMeansNoDownload) {
  TlsServer server(certDir("trusted"));
  server.answer("200 OK", kBinary);
  EnvVar url("QUENLIX_HUX_BRAMO_BINARY_URL", "https://localhost:" + std::to_string(server.port()) + "/bramo/bramo");
  EnvVar sum("QUENLIX_HUX_BRAMO_BINARY_SHA256", sha256Hex(kBinary));
  {
    TempDir t;
    fs::create_directories(t.path / "usr/bin");
    std::ofstream(t.path / "usr/bin/bramo") << "mine";
    install(t.path);
    EXPECT_EQ(readFile(t.path / "usr/bin/bramo"), "mine");
  }
  {
    TempDir t;
    fs::create_directories(t.path / "usr/bin");
    // A check that follows links would take this target as missing and download.
    fs::create_symlink("/nowhere/bramo", t.path / "usr/bin/bramo");  // dangling
    install(t.path);
    EXPECT_EQ(fs::read_symlink(t.path / "usr/bin/bramo"), "/nowhere/bramo");
  }
  // One server serves both blocks, so this covers the file and the link.
  EXPECT_EQ(server.requests(), 0);
}

// "usr" from the image points outside the tree: nothing is ever written there.
TEST_F(BramoInstall, LinksNeverLeadOutOfTheTree) {
  TlsServer server(certDir("trusted"));
  server.answer("200 OK", kBinary);
  EnvVar url("QUENLIX_HUX_BRAMO_BINARY_URL", "https://localhost:" + std::to_string(server.port()) + "/bramo/bramo");
  EnvVar sum("QUENLIX_HUX_BRAMO_BINARY_SHA256", sha256Hex(kBinary));
  for (bool relative : {false, true}) {
    SCOPED_TRACE(relative ? "relative link" : "absolute link");
    TempDir t;
    fs::path outside = t.path / "outside";
    fs::create_directories(outside);
    fs::path tree = t.path / "rootfs";
    fs::create_directories(tree);
    // The relative form climbs seven levels, and ".." at the root stays there: from /tmp/x/rootfs
    // it reaches / and goes down to tmp/x/outside.
    fs::create_symlink(relative ? fs::path("../../../../../../..") / outside.relative_path() : outside, tree / "usr");
    try {
      install(tree);
    } catch (const qx::Error&) {
      // Refusing is fine; writing outside is not.
    }
    // Holds whether install threw or returned; outside exists, so an empty list means nothing was
    // created in it.
    EXPECT_EQ(namesIn(outside), std::vector<std::string>{});
  }
}

TEST_F(BramoInstall, BlankTreePath) {
  try {
    // Spaces rather than an empty string, so the path must be judged by its content and not its
    // length.
    install("  ");
    // Reached only when nothing was thrown; ADD_FAILURE records the failure and does not throw
    // into the catch below.
    ADD_FAILURE() << "a blank tree was accepted";
  } catch (const qx::Error& e) {
    EXPECT_EQ(std::string(e.what()), "rootfs path is required");
  }
}

}  // namespace
}  // namespace qx::admin
