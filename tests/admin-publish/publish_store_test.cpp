// The publish store (file form, normalisation, lookups, the upstream rule, two processes
// writing at once) and the gateway's path grammar.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "publish/publish_gateway.h"
#include "publish/publish_settings.h"
#include "publish/publish_store.h"

namespace fs = std::filesystem;
using namespace qx::admin;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/qx-publish-store-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
void writeFile(const fs::path& p, const std::string& s) { std::ofstream(p) << s; }

httpPublishRecord rec(std::string id, std::string token, std::string created = "") {
  httpPublishRecord r;
  r.ID = std::move(id);
  r.Token = std::move(token);
  r.InstanceName = "devbox";
  r.Upstream = "http://127.0.0.1:8000";
  r.CreatedAt = std::move(created);
  return r;
}

TEST(PublishStore, MissingBlankAndCanonicalFiles) {
  TempDir d;
  auto file = d.path / "sub" / "http-publishes.json";
  httpPublishStore store(file.string());
  EXPECT_TRUE(store.list().empty());
  EXPECT_TRUE(fs::is_directory(d.path / "sub"));
  EXPECT_FALSE(fs::exists(file));

  writeFile(file, "  \n");
  EXPECT_TRUE(store.list().empty());
  EXPECT_EQ(readFile(file), "null\n");
  auto before = fs::last_write_time(file);
  EXPECT_TRUE(store.list().empty());
  EXPECT_EQ(readFile(file), "null\n");
  EXPECT_EQ(fs::last_write_time(file), before);

  store.save(rec("b", "tb", "2025-01-01T00:00:00Z"));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(readFile(file),
            "[\n  {\n    \"id\": \"b\",\n    \"token\": \"tb\",\n    \"instance_name\": \"devbox\",\n"
            "    \"upstream\": \"http://127.0.0.1:8000\",\n    \"created_at\": \"2025-01-01T00:00:00Z\"\n  }\n]\n");
  // Canonical without its final newline: not rewritten by a read.
  std::string text = readFile(file);
  text.pop_back();
  writeFile(file, text);
  store.list();
  EXPECT_EQ(readFile(file), text);
}

TEST(PublishStore, ReadSortsTrimsAndStamps) {
  TempDir d;
  auto file = d.path / "s.json";
  writeFile(file, R"([
 {"id": " z ", "token": "t1", "instance_name": "a", "upstream": "http://h:1", "created_at": "2025-01-02T00:00:00Z", "extra": 1},
 {"id": "y", "token": "t2", "instance_name": "a", "upstream": "http://h:1", "created_at": "2025-01-01T00:00:00Z"},
 {"id": "x", "token": "t3", "instance_name": "a", "upstream": "http://h:1", "created_at": "2025-01-01T00:00:00Z"},
 {"id": "w", "token": "t4", "instance_name": "a", "upstream": "http://h:1?a=1&b=2"}
])");
  httpPublishStore store(file.string());
  auto got = store.loadByToken("t1");  // a lookup rewrites too
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ID, "z");
  auto all = store.list();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].ID, "x");
  EXPECT_EQ(all[1].ID, "y");
  EXPECT_EQ(all[2].ID, "z");
  EXPECT_EQ(all[3].ID, "w");
  EXPECT_FALSE(all[3].CreatedAt.empty());
  std::string text = readFile(file);
  EXPECT_NE(text.find("\\u0026"), std::string::npos);
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_EQ(store.loadByID("w")->Upstream, "http://h:1?a=1&b=2");
}

TEST(PublishStore, LookupsSaveDeleteAndEmptyKeys) {
  TempDir d;
  httpPublishStore store((d.path / "s.json").string());
  auto a = rec("a", "ta", "2025-01-01T00:00:00Z");
  auto b = rec("b", "tb", "2025-01-02T00:00:00Z");
  b.PackageID = "autogen.quenlix.h0123456789ab";
  store.save(a);
  store.save(b);
  // An empty key matches nothing, not the first record with an empty field.
  EXPECT_FALSE(store.loadByPackageID(""));
  EXPECT_FALSE(store.loadByPackageID("   "));
  EXPECT_FALSE(store.loadByToken(" "));
  EXPECT_FALSE(store.loadByID(""));
  EXPECT_EQ(store.loadByPackageID(" autogen.quenlix.h0123456789ab ")->ID, "b");
  EXPECT_FALSE(store.loadByToken("TA"));  // exact and case-sensitive
  a.Upstream = "https://example:8443/x";
  store.save(a);
  EXPECT_EQ(store.list()[0].Upstream, "https://example:8443/x");
  EXPECT_EQ(store.list().size(), 2u);

  struct Bad {
    httpPublishRecord r;
    std::string err;
  };
  std::vector<Bad> bad = {{rec("", "t"), "publish id is required"},
                          {rec("c", " "), "publish token is required"},
                          {[] { auto r = rec("c", "t"); r.InstanceName = ""; return r; }(), "instance name is required"},
                          {[] { auto r = rec("c", "t"); r.Upstream = "ftp://h"; return r; }(),
                           "upstream must be a valid http/https url"}};
  for (auto& c : bad) {
    try {
      store.save(c.r);
      ADD_FAILURE() << c.err;
    } catch (const qx::Error& e) {
      EXPECT_EQ(std::string(e.what()), c.err);
    }
  }
  EXPECT_EQ(store.list().size(), 2u);
  store.remove("nope");
  EXPECT_EQ(store.list().size(), 2u);
  store.deleteByInstanceName("devbox@other");
  EXPECT_EQ(store.list().size(), 2u);
  store.remove(" a ");
  EXPECT_EQ(store.list().size(), 1u);
  store.replaceAll({});
  EXPECT_TRUE(store.list().empty());
}

// The gateway's lock-free token lookup answers only while the file is the one last read: a
// write through another store object (the other process) or by hand is seen at once.
TEST(PublishStore, TokenLookupSeesEveryWrite) {
  TempDir d;
  auto file = d.path / "http-publishes.json";
  httpPublishStore gateway(file.string()), admin(file.string());
  EXPECT_FALSE(gateway.loadByTokenIfUnchanged("ta").has_value());  // nothing read yet
  admin.save(rec("a", "ta"));
  EXPECT_FALSE(gateway.loadByTokenIfUnchanged("ta").has_value());
  EXPECT_EQ(gateway.loadByToken("ta")->Upstream, "http://127.0.0.1:8000");
  auto hit = gateway.loadByTokenIfUnchanged("ta");
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ((*hit)->ID, "a");
  EXPECT_FALSE(gateway.loadByTokenIfUnchanged("nope")->has_value());
  EXPECT_FALSE(gateway.loadByTokenIfUnchanged(" ")->has_value());

  struct Step {
    std::string what;
    std::function<void()> write;
    std::optional<std::string> upstream;  // of token "ta" afterwards; nullopt: gone
    bool remembered = true;               // a missing file is read on every lookup
  };
  std::vector<Step> steps = {
      {"update by the other process", [&] { auto r = rec("a", "ta"); r.Upstream = "http://127.0.0.1:9"; admin.save(r); },
       "http://127.0.0.1:9"},
      {"another record added", [&] { admin.save(rec("b", "tb")); }, "http://127.0.0.1:9"},
      {"deleted by the other process", [&] { admin.remove("a"); }, std::nullopt},
      {"file replaced by hand, same size",
       [&] {
         std::string text = readFile(file);
         auto at = text.find("\"tb\"");
         ASSERT_NE(at, std::string::npos);
         text.replace(at, 4, "\"ta\"");
         writeFile(file, text);
       },
       "http://127.0.0.1:8000"},
      {"file removed", [&] { fs::remove(file); }, std::nullopt, false},
  };
  for (const auto& st : steps) {
    st.write();
    EXPECT_FALSE(gateway.loadByTokenIfUnchanged("ta").has_value()) << st.what;
    auto got = gateway.loadByToken("ta");
    EXPECT_EQ(got ? std::optional<std::string>(got->Upstream) : std::nullopt, st.upstream) << st.what;
    auto again = gateway.loadByTokenIfUnchanged("ta");
    ASSERT_EQ(again.has_value(), st.remembered) << st.what;  // read once, then answered without the file
    if (again) { EXPECT_EQ(again->has_value(), st.upstream.has_value()) << st.what; }
  }
}

TEST(PublishStore, UpstreamRule) {
  struct Case {
    std::string in;
    std::string err;  // empty: valid
    std::string host;
    std::string hostname;
    int port = 0;
    std::string requestURI = "";  // checked when set: path and query as they go on a request line
  };
  std::vector<Case> cases = {
      {"https://example.com", "", "example.com:443", "example.com", 443},
      {"http://[::1]:3000", "", "[::1]:3000", "::1", 3000},
      {"  http://127.0.0.1:8000/app?x=1  ", "", "127.0.0.1:8000", "127.0.0.1", 8000},
      {"http://h:0", "upstream must include a valid port"},
      {"http://h:65536", "upstream must include a valid port"},
      {"", "upstream is required"},
      {"   ", "upstream is required"},
      {"ftp://h:21", "upstream must be a valid http/https url"},
      {"localhost:3000", "upstream must be a valid http/https url"},
      {"http://", "upstream must include a host"},
      {"http://h:80/#frag", "upstream must be a valid http/https url"},
      // User information, paths and queries are kept as written and not checked.
      {"http://user:secret@h:80/", "", "h:80", "h", 80, "/"},
      {"http://u:p@127.0.0.1:8000/", "", "127.0.0.1:8000", "127.0.0.1", 8000},
      {"http://127.0.0.1:8000/a<b c?x=<1&y= 2", "", "127.0.0.1:8000", "127.0.0.1", 8000, "/a%3Cb%20c?x=%3C1&y=%202"},
      {"http://127.0.0.1:8000/a&b?q=a&b", "", "127.0.0.1:8000", "127.0.0.1", 8000, "/a&b?q=a&b"},
      {"http://h:/", "", "h:80", "h", 80},
      {"http://h/a[1]?k=[v]", "", "h:80", "h", 80, "/a%5B1%5D?k=%5Bv%5D"},
      // A sign, or anything else after the digits, is no port; hosts are checked.
      {"http://127.0.0.1:+80/", "upstream must be a valid http/https url"},
      {"http://127.0.0.1:-80/", "upstream must be a valid http/https url"},
      {"http://h:80a/", "upstream must be a valid http/https url"},
      {"http://h x:80/", "upstream must be a valid http/https url"},
      {"http://h<x>/", "upstream must be a valid http/https url"},
      {"http://u<x>:p@h/", "upstream must be a valid http/https url"},
      {"http://h/a\tb", "upstream must be a valid http/https url"},
      {"http://h/100%", "upstream must be a valid http/https url"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    try {
      auto p = parseHTTPPublishUpstream(c.in);
      EXPECT_EQ(c.err, "");
      EXPECT_EQ(p.Host, c.host);
      EXPECT_EQ(p.Hostname, c.hostname);
      EXPECT_EQ(p.Port, c.port);
      EXPECT_EQ(p.Raw, std::string(qx::trim_space(c.in)));
      if (!c.requestURI.empty()) EXPECT_EQ(p.URL.request_uri(), c.requestURI);
    } catch (const qx::Error& e) {
      EXPECT_EQ(std::string(e.what()), c.err);
    }
  }
}

// Pages and replies show an upstream with its password masked, everything else as written.
TEST(PublishStore, UpstreamPasswordIsMaskedWhereShown) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://u:p@127.0.0.1:8000/", "http://u:***@127.0.0.1:8000/"},
      {" https://me:s3cr%40t@h:8443/x?y=<1 ", " https://me:***@h:8443/x?y=<1 "},
      {"http://u@h/", "http://u@h/"},
      {"http://u:@h/", "http://u:@h/"},
      {"http://h/a<b?u:p@x", "http://h/a<b?u:p@x"},
      {"not a url", "not a url"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(maskedHTTPPublishUpstream(in), want) << in;
}

TEST(PublishStore, RandomIdsAreV4) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string u = newRandomUUID();
    ASSERT_EQ(u.size(), 36u);
    EXPECT_EQ(u[14], '4');
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 64u);
}

// Two processes saving at once on one file: every record survives.
TEST(PublishStore, TwoProcessesLoseNothing) {
  TempDir d;
  std::string file = (d.path / "s.json").string();
  constexpr int kEach = 40;
  pid_t kids[2];
  for (int k = 0; k < 2; ++k) {
    kids[k] = ::fork();
    if (kids[k] == 0) {
      httpPublishStore store(file);
      for (int i = 0; i < kEach; ++i) store.save(rec("p" + std::to_string(k) + "-" + std::to_string(i), "t"));
      ::_exit(0);
    }
  }
  for (pid_t p : kids) {
    int st = 0;
    ::waitpid(p, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  httpPublishStore store(file);
  EXPECT_EQ(store.list().size(), 2u * kEach);
}

TEST(PublishGateway, PathGrammar) {
  struct Case {
    std::string path;
    bool matched;
    std::string token, remainder;
  };
  std::vector<Case> cases = {{"/publish/http/", false, "", ""},
                             {"/publish/http/   /x", false, "", ""},
                             {"/publish/http/tok", true, "tok", "/"},
                             {"/publish/http/tok/", true, "tok", "/"},
                             {"/publish/http/tok/a/b", true, "tok", "/a/b"},
                             {"/publish/hux/tok/a", false, "", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto s = splitHTTPPublishRequestPath(c.path);
    ASSERT_EQ(s.has_value(), c.matched);
    if (!s) continue;
    EXPECT_EQ(s->token, c.token);
    EXPECT_EQ(s->remainder, c.remainder);
  }
  EXPECT_EQ(splitHTTPPublishRequestEscapedPath("/publish/http/tok"), std::string());
  EXPECT_EQ(splitHTTPPublishRequestEscapedPath("/publish/http/tok/a%2Fb"), std::string("/a%2Fb"));
}

TEST(PublishGateway, TargetJoin) {
  struct Case {
    std::string upstream, remainder, escapedRemainder, query, want;
  };
  std::vector<Case> cases = {
      {"http://h:1", "/", "", "", "/"},
      {"http://h:1", "/a/b", "/a/b", "x=1", "/a/b?x=1"},
      {"http://h:1/", "/a", "/a", "", "/a"},
      {"http://h:1/app", "/", "", "", "/app/"},
      {"http://h:1/app/?k=v", "/x", "/x", "y=1", "/app/x?k=v&y=1"},
      {"http://h:1", "/a/b", "/a%2Fb", "", "/a%2Fb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.upstream + " " + c.escapedRemainder);
    auto up = parseHTTPPublishUpstream(c.upstream);
    EXPECT_EQ(httpPublishTargetFor(up, c.remainder, c.escapedRemainder, c.query), c.want);
  }
}

TEST(PublishSettings, PortAndBaseURL) {
  struct Case {
    const char* value;
    int port;
  };
  std::vector<Case> cases = {{nullptr, 53444}, {"", 53444}, {" 8080 ", 8080}, {"+80", 80},
                             {"0", 0},         {"65536", 0}, {"word", 0},     {"-1", 0}};
  for (const auto& c : cases) {
    if (c.value)
      ::setenv("QUENLIX_HUX_PUBLISH_HTTP_PORT", c.value, 1);
    else
      ::unsetenv("QUENLIX_HUX_PUBLISH_HTTP_PORT");
    EXPECT_EQ(resolveHTTPPublishPort(), c.port) << (c.value ? c.value : "unset");
    EXPECT_EQ(publishHostBaseURL().empty(), c.port == 0);
    EXPECT_EQ(buildPublishedHTTPUpstreamURL("t").empty(), c.port == 0);
  }
  ::unsetenv("QUENLIX_HUX_PUBLISH_HTTP_PORT");
  EXPECT_EQ(buildPublishedHTTPUpstreamURL(" t "), "http://127.0.0.1:53444/publish/http/t/");
}

}  // namespace
