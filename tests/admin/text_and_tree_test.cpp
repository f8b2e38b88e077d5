// Shell quoting, name patterns, the page template and the asset version.
#include "page/html_template.h"
#include "common/patterns.h"
#include "common/shell_quote.h"
#include "page/ui_assets.h"

#include <gtest/gtest.h>

#include <qx/http_files.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace qx::admin {
namespace {

// Runs `sh -c 'printf %s <word>'` and returns what the shell printed.
std::string shellReadBack(const std::string& word) {
  // The word must already be quoted, as it is pasted into the script unchanged. The script is then
  // quoted once more because popen runs its command through a shell of its own: that outer shell
  // removes one level and the inner /bin/sh the other. A mistake at either level changes what
  // comes back.
  std::string script = "printf %s " + word;
  std::string cmd = "/bin/sh -c " + shellQuote(script);
  FILE* p = ::popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  std::string out;
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  // pclose waits for the shell and returns its status; 0 means that both shells accepted the
  // command.
  EXPECT_EQ(::pclose(p), 0);
  return out;
}

// A single quote cannot stand inside single quotes. It therefore closes the quoted part, appears
// in double quotes and opens a new part: it's becomes 'it' then "'" then 's', joined without
// spaces. An empty word becomes '' so that the shell still sees an argument.
TEST(ShellQuote, WordsTable) {
  struct Case {
    std::string in;
    std::string quoted;
  };
  const Case cases[] = {
      {"", "''"},
      {"plain", "'plain'"},
      {"it's", "'it'\"'\"'s'"},
      {"'", "''\"'\"''"},
      {"$HOME `id` \\n", "'$HOME `id` \\n'"},
      {"line1\nline2", "'line1\nline2'"},
  };
  for (const auto& c : cases) EXPECT_EQ(shellQuote(c.in), c.quoted) << c.in;
}

// Checks the quoting by what a real shell reads instead of by expected text. The inputs cover
// expansions, operators, control bytes and UTF-8, but no NUL byte, which a command-line argument
// cannot carry.
TEST(ShellQuote, ShellReadsBackByteForByte) {
  const std::string inputs[] = {
      "",
      "it's $HOME and `uname` \\ \"quoted\"\nnext line\ttab",
      "'''",
      "*?[a] ; rm -rf / & | > < ( ) { } ~ #",
      std::string("ctl\x01\x1f\x7f") + "\xe4\xb8\xad",
  };
  for (const auto& in : inputs) EXPECT_EQ(shellReadBack(shellQuote(in)), in);
}

TEST(Patterns, WholeTextOnly) {
  struct Case {
    // A pointer, since RE2 objects cannot be copied and the table refers to the shared patterns
    // themselves.
    const RE2* re;
    std::string text;
    bool match;
  };
  const std::string n63(63, 'a');
  // For the state name, 63 characters are the longest accepted length: n63 matches and one more
  // "a" is refused. "dev\n" guards against an end anchor that would tolerate a final newline.
  const Case cases[] = {
      {&stateNamePattern, "dev-1", true},
      {&stateNamePattern, "-dev", false},
      {&stateNamePattern, "Dev", false},
      {&stateNamePattern, "dev\n", false},
      {&stateNamePattern, n63, true},
      {&stateNamePattern, n63 + "a", false},
      {&validName, "a", true},
      {&validOwnerDeployID, "App.1_x-y", true},
      {&validOwnerDeployID, ".app", false},
      {&publishPackageIDPattern, "cloud.morvith.app-x", true},
      {&publishPackageIDPattern, "cloud..app", false},
      {&snapshotNamePattern, "Snap_2024.01-01", true},
      {&snapshotNamePattern, std::string(65, 'a'), false},
      {&validWebshellProviderResourceName, "default", true},
      {&validWebshellProviderResourceName, "Default", false},
      {&buildStepPattern, "STEP  3/4", true},
  };
  for (const auto& c : cases) EXPECT_EQ(matchesWhole(*c.re, c.text), c.match) << c.text;
  // Compares addresses, not texts: both names refer to one object, so the state name cases above
  // hold for subdomains too.
  EXPECT_EQ(&publishSubdomainPattern, &stateNamePattern);
  int step = 0;
  // Unlike the table, this searches within a longer line and stores the first captured group:
  // "STEP 2/4" gives 2.
  EXPECT_TRUE(RE2::PartialMatch("log: STEP 2/4 build", buildStepPattern, &step));
  EXPECT_EQ(step, 2);
}

TEST(HTMLTemplate, EscapesByPlace) {
  std::string err;
  auto tpl = HTMLTemplate::parse(
      "home.html",
      "<body data-user=\"{{.U}}\"><p>{{.U}}</p><link href=\"a.css?v={{.V}}\">"
      "<script>var c = { apiBaseURL: {{.A}} };</script></body>",
      &err);
  // Must stop the test here, because tpl is dereferenced below.
  ASSERT_TRUE(tpl) << err;
  std::string out;
  ASSERT_TRUE(tpl->render({{"U", "a\"><script>x</script>'&"}, {"V", "0123abcd"}, {"A", "/api</script>"}},
                          &out, &err))
      << err;
  EXPECT_EQ(out,
            "<body data-user=\"a&#34;&gt;&lt;script&gt;x&lt;/script&gt;&#39;&amp;\">"
            "<p>a&#34;&gt;&lt;script&gt;x&lt;/script&gt;&#39;&amp;</p>"
            "<link href=\"a.css?v=0123abcd\">"
            "<script>var c = { apiBaseURL: \"/api\\u003c/script\\u003e\" };</script></body>");
}

// Syntax and placement errors are found by parse, and the message has to name the template. A
// missing value is found later, by render.
TEST(HTMLTemplate, RefusesBadTemplates) {
  const char* bad[] = {
      "<p>{{.U</p>",         // unclosed action
      "<p>{{ range .X }}</p>",  // unsupported action
      "<div {{.U}}>",        // not an escapable place
      "<div class=\"x",      // ends inside a tag
  };
  for (const char* t : bad) {
    std::string err;
    EXPECT_FALSE(HTMLTemplate::parse("home.html", t, &err)) << t;
    EXPECT_NE(err.find("home.html"), std::string::npos) << err;
  }
  std::string err, out;
  // Parsing succeeds because values are not known yet; rendering with an empty map then fails
  // instead of leaving a gap in the page.
  auto tpl = HTMLTemplate::parse("t", "<p>{{.Missing}}</p>", &err);
  ASSERT_TRUE(tpl);
  EXPECT_FALSE(tpl->render({}, &out, &err));
}

// Every tree gets the same fixed file time, the clock's epoch, so that differing versions below
// come from paths and content.
std::shared_ptr<qx::http::FileTree> tree(std::vector<std::pair<std::string, std::string>> files) {
  return qx::http::memory_tree(std::move(files), std::chrono::system_clock::time_point{});
}

TEST(AssetVersion, DigestOverPathsAndContent) {
  // printf 'home.html\0hello\0' | sha256sum: the first 16 hex digits.
  EXPECT_EQ(computeUIAssetsVersion(*tree({{"home.html", "hello"}})), "799bae921737d051");

  // One change per tree against base: the order of files, one content byte, one file name, one
  // extra file. The order must not count, while the other three must. The extra file is empty, so
  // its path alone has to alter the digest.
  auto base = tree({{"home.html", "<p>x</p>"}, {"a.js", "1"}, {"assets/i/c.svg", "<svg/>"}});
  auto same = tree({{"assets/i/c.svg", "<svg/>"}, {"a.js", "1"}, {"home.html", "<p>x</p>"}});
  auto byte = tree({{"home.html", "<p>x</p>"}, {"a.js", "2"}, {"assets/i/c.svg", "<svg/>"}});
  auto moved = tree({{"home.html", "<p>x</p>"}, {"b.js", "1"}, {"assets/i/c.svg", "<svg/>"}});
  auto added = tree({{"home.html", "<p>x</p>"}, {"a.js", "1"}, {"assets/i/c.svg", "<svg/>"}, {"assets/e", ""}});
  std::string v = computeUIAssetsVersion(*base);
  EXPECT_EQ(v.size(), 16u);
  EXPECT_EQ(v.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(v, computeUIAssetsVersion(*same));
  EXPECT_NE(v, computeUIAssetsVersion(*byte));
  EXPECT_NE(v, computeUIAssetsVersion(*moved));
  EXPECT_NE(v, computeUIAssetsVersion(*added));
  // Without home.html the version cannot be computed.
  EXPECT_ANY_THROW(computeUIAssetsVersion(*tree({{"a.js", "1"}})));
}

// The three cases fail one step further each: no "ui" directory, then "ui" without home.html, then
// a home.html with an unclosed action. rfind with position 0 tests whether the message starts with
// the prefix.
TEST(AssetVersion, InitReportsEachStep) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;
    std::string prefix;
  };
  const Case cases[] = {
      {{{"other/home.html", "x"}}, "open ui assets: "},
      {{{"ui/home.css", "x"}}, "parse ui templates: "},
      {{{"ui/home.html", "<p>{{.X</p>"}}, "parse ui templates: "},
  };
  for (const auto& c : cases) {
    try {
      InitUIAssets(tree(c.files));
      ADD_FAILURE() << "no error for " << c.prefix;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.prefix, 0), 0u) << e.what();
    }
  }
  // A good tree still initialises after the failures above. The version is computed over paths
  // below "ui", so "ui/home.html" counts as "home.html".
  InitUIAssets(tree({{"ui/home.html", "hello"}, {"ui/x.js", "1"}}));
  EXPECT_EQ(uiAssetsVersion(), computeUIAssetsVersion(*tree({{"home.html", "hello"}, {"x.js", "1"}})));
}

}  // namespace
}  // namespace qx::admin
