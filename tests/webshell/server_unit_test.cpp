// The web terminal server's pieces without a network: the instance tool runner
// with real child processes, the revision hash over a real tree, the font
// directory rules, selectors, status mapping, URLs and the input locks.
#include <openssl/evp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "qx/context.hpp"
#include "qx/error.hpp"
#include "qx/http_server.hpp"
#include "server.hpp"
#include "tool.hpp"

namespace fs = std::filesystem;
using namespace vaxo::server;

namespace {

// Owns a fresh directory for one test and removes the whole tree when the scope ends. Pass it by
// reference, as the helpers below do: a copy would delete the tree when that copy ends.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X's in place, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/qxwebshell-unit-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the test process.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Creates missing parent directories first, since ofstream does not. The stream is a temporary
// that closes at the end of its statement, so the content is on file before the mode changes and
// before anyone runs it: Linux refuses to execute a file still open for writing.
void writeFile(const fs::path& p, std::string_view content, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
  fs::permissions(p, mode);
}

// Writes an executable shell script and returns its path. Using the same name again in the same
// directory replaces the earlier script.
std::string script(const TempDir& d, const std::string& name, const std::string& body) {
  fs::path p = fs::path(d.path()) / name;
  writeFile(p, "#!/bin/sh\n" + body, fs::perms::owner_all);
  return p.string();
}

// Turns the runner's exception into text to compare. A run that succeeds gives a marker no case
// expects, so an unexpected success shows up as a mismatch.
std::string errorOf(const qx::Context& ctx, const ToolRun& run) {
  try {
    runInstanceTool(ctx, run);
  } catch (const qx::Error& e) {
    return e.what();
  }
  return "<no error>";
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A process that is gone or only waits to be reaped by someone else.
bool processEnded(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  // No stat file means that the process has already been reaped.
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The command name sits in parentheses and may itself hold spaces or parentheses, so the search
  // is for the last one. The state letter is two characters on: in "123 (sleep) Z 1" the
  // parenthesis is at 10 and the Z at 12.
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

}  // namespace

// ---------------------------------------------------------------------------
// Instance tool runner

TEST(ToolRunner, OutputsCombinedAndApartWithInputByteForByte) {
  // By default, writing to a pipe whose reader has gone kills the whole process. The setting is
  // process-wide and stays in force for later tests.
  signal(SIGPIPE, SIG_IGN);
  TempDir d;
  // The shell's printf repeats its format for each argument: "a b" and "c" print args:a b|args:c|,
  // and no arguments print args:| once. The quoted $@ keeps "a b" in one piece. cat must see end
  // of input for the last printf to run, even when no input was given.
  std::string prog = script(d, "both", "printf 'o1\\n'; printf 'e1\\n' >&2; printf 'o2\\n'; cat; printf 'args:%s|' \"$@\"\n");
  // The explicit length keeps the zero byte in the middle. Nine also takes in the literal's own
  // terminator, so the input ends in a zero byte too.
  std::string input("in\0put\xff\n", 9);
  {
    ToolRun run;
    run.program = prog;
    run.args = {"a b", "c"};
    ToolResult r = runInstanceTool(qx::Context::background(), run);
    EXPECT_EQ(r.combined, "o1\ne1\no2\nargs:a b|args:c|");
  }
  {
    ToolRun run;
    run.program = prog;
    run.separate = true;
    run.stdin_data = input;
    ToolResult r = runInstanceTool(qx::Context::background(), run);
    EXPECT_EQ(r.out, "o1\no2\n" + input + "args:|");
    EXPECT_EQ(r.err, "e1\n");
  }
  // Input larger than a pipe's buffer while the program writes as much back.
  {
    ToolRun run;
    run.program = script(d, "cat", "exec cat\n");
    run.separate = true;
    // If the runner wrote all the input before reading, cat would block on its full output pipe
    // and the runner on its full input pipe, and neither would ever finish.
    run.stdin_data = std::string(1 << 20, 'x');
    EXPECT_EQ(runInstanceTool(qx::Context::background(), run).out.size(), std::size_t(1) << 20);
  }
}

TEST(ToolRunner, FailuresCarryTheOutput) {
  TempDir d;
  // The error is the status followed by the trimmed output, with no colon when there was none.
  // With separate streams only the error stream is quoted, so "out" is missing from the third
  // case.
  struct Case {
    std::string body;
    bool separate;
    std::string want;
  } cases[] = {
      {"echo '  instance went away  '; exit 3\n", false, "exit status 3: instance went away"},
      {"exit 1\n", false, "exit status 1"},
      {"echo out; echo bad >&2; exit 2\n", true, "exit status 2: bad"},
      {"kill -TERM $$\n", false, "signal: Terminated"},
  };
  for (const auto& c : cases) {
    ToolRun run;
    run.program = script(d, "fail", c.body);
    run.separate = c.separate;
    EXPECT_EQ(errorOf(qx::Context::background(), run), c.want) << c.body;
  }
  // When the program cannot be executed there is no exit status to report, so the message names
  // the failed call and the path instead.
  ToolRun missing;
  missing.program = d.path() + "/missing";
  EXPECT_EQ(errorOf(qx::Context::background(), missing),
            "fork/exec " + d.path() + "/missing: no such file or directory");
}

// Signals that interrupt system calls (a handler without SA_RESTART) hit the
// spawning thread while it waits for the child's exec report: a failed exec
// is still told as such, never as the child's exit status.
TEST(ToolRunner, ExecFailureToldUnderInterruptingSignals) {
  TempDir d;
  struct sigaction sa {};
  // The handler has to exist although it does nothing: the default action of SIGUSR1 ends the
  // process, and an ignored signal would interrupt no system call.
  sa.sa_handler = [](int) {};
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
  // Signals go to this thread by name, since one sent to the process could be delivered to the
  // storm thread instead.
  pthread_t self = ::pthread_self();
  std::atomic<bool> stop{false};
  std::thread storm([&] {
    while (!stop.load()) {
      ::pthread_kill(self, SIGUSR1);
      std::this_thread::yield();
    }
  });
  ToolRun missing;
  missing.program = d.path() + "/missing";
  // Counting by message makes a single deviating run out of 300 appear as an extra entry, with its
  // text, in the failure output.
  std::map<std::string, int> seen;
  for (int i = 0; i < 300; ++i) ++seen[runInstanceToolOutcome(qx::Context::background(), missing).error];
  stop = true;
  // The storm must be over before the old handler returns, or a late SIGUSR1 could meet the
  // default action and kill the test.
  storm.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  std::map<std::string, int> want = {{"fork/exec " + missing.program + ": no such file or directory", 300}};
  EXPECT_EQ(seen, want);
}

// A program that never ends is killed at its limit together with what it started.
TEST(ToolRunner, LimitKillsTheWholeProcessGroup) {
  TempDir d;
  std::string pidFile = d.path() + "/child.pid";
  ToolRun run;
  // The background sleep inherits the script's output, so killing only the shell would leave the
  // pipe open and the sleep running. Its pid goes to a file for the check below, and wait keeps
  // the shell alive until the limit.
  run.program = script(d, "forever", "sleep 100000 & echo $! > '" + pidFile + "'; echo started; wait\n");
  run.limit = std::chrono::milliseconds(300);
  EXPECT_EQ(errorOf(qx::Context::background(), run), "signal: killed: started");
  pid_t child = static_cast<pid_t>(std::stol(readFile(pidFile)));
  // The orphaned sleep is killed by the same signal; its reaping is not ours.
  while (!processEnded(child)) std::this_thread::yield();
  SUCCEED();
}

TEST(ToolRunner, CancellationKills) {
  TempDir d;
  std::string started = d.path() + "/started";
  ToolRun run;
  // The marker file is created after "ready" is printed, so the cancel can only come once there is
  // output for the error to quote. exec makes the sleep take over the shell's process.
  run.program = script(d, "forever", "echo ready; : > '" + started + "'; exec sleep 100000\n");
  qx::Context ctx = qx::Context::background().with_cancel();
  std::thread canceller([&] {
    while (!fs::exists(started)) std::this_thread::yield();
    ctx.cancel();
  });
  std::string err = errorOf(ctx, run);
  // Joined before the check, because a thread object destroyed while still joinable ends the
  // program.
  canceller.join();
  EXPECT_EQ(err, "signal: killed: ready");
}

// ---------------------------------------------------------------------------
// Start-up

std::string sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  std::string out;
  char buf[3];
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", digest[i]);
    out += buf;
  }
  return out;
}

TEST(ServerRevision, HashOverSortedTreeWithoutEnteringLinks) {
  TempDir d;
  fs::path root = d.path();
  // The names a and a-b tell two orders apart: visiting entries by name would take a first, while
  // comparing whole paths puts a-b/x before a/x.
  writeFile(root / "runtime/a/x", "A");
  writeFile(root / "runtime/a-b/x", "AB");
  writeFile(root / "runtime/static/index.html", "<p>");
  writeFile(root / "outside/secret", "S");
  fs::create_directory_symlink(root / "outside", root / "runtime/linkdir");
  writeFile(root / "exe", "EXE");
  using namespace std::string_literals;
  // The hyphen sorts before the slash; the linked directory is neither entered nor read.
  std::string fed = "exe\0EXE\0"s + "runtime/a-b/x\0AB\0"s + "runtime/a/x\0A\0"s +
                    "runtime/static/index.html\0<p>\0"s;
  // Each file is fed as its name, a zero byte, its content and another zero byte. The s suffix on
  // the literals above keeps those zero bytes, which a plain C string would cut off.
  EXPECT_EQ(computeServerRevisionHash(root, (root / "exe").string()), sha256Hex(fed));
  // No executable and no runtime: the digest of nothing.
  EXPECT_EQ(computeServerRevisionHash(root / "none", ""), sha256Hex(""));

  // The revision has the form hash:middle:pid. The first colon at 64 proves a full SHA-256 in hex,
  // and the character check on the middle part also rules out a third colon.
  std::string rev = computeServerRevision(root);
  auto first = rev.find(':'), second = rev.rfind(':');
  ASSERT_EQ(first, 64u);
  ASSERT_NE(first, second);
  EXPECT_EQ(rev.substr(second + 1), std::to_string(::getpid()));
  EXPECT_EQ(rev.substr(first + 1, second - first - 1).find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"),
            std::string::npos);
}

// The variables are tried in the order of the fields, and a blank value counts as unset. A
// relative config directory does not fall back to HOME: the fifth case goes straight to the
// directory under the given root, although HOME is set.
TEST(FontDir, RulesInOrder) {
  struct Case {
    const char* font;
    const char* data;
    const char* config;
    const char* home;
    std::string want;
  } cases[] = {
      {"  /fonts/here \t", "/d", nullptr, "/h", "/fonts/here"},
      {"  ", " /d ", nullptr, "/h", "/d/morvith-webshell/fonts"},
      {nullptr, nullptr, "/c", "/h", "/c/morvith-webshell/fonts"},
      {nullptr, nullptr, nullptr, "/h", "/h/.config/morvith-webshell/fonts"},
      {nullptr, nullptr, "relative", "/h", "/root/dir/.webshell-data/fonts"},
      {nullptr, nullptr, nullptr, nullptr, "/root/dir/.webshell-data/fonts"},
  };
  // The expected paths hold only on a machine without this directory.
  if (fs::is_directory("/qorapp/var")) GTEST_SKIP() << "/qorapp/var exists here";
  // A null value removes the variable, which is a different case from setting it to blanks.
  auto set = [](const char* k, const char* v) { v ? ::setenv(k, v, 1) : ::unsetenv(k); };
  // Each case sets or removes all four variables, so nothing carries over from the case before.
  for (const auto& c : cases) {
    set("WEBSHELL_FONT_DIR", c.font);
    set("XDG_DATA_HOME", c.data);
    set("XDG_CONFIG_HOME", c.config);
    set("HOME", c.home);
    EXPECT_EQ(ResolveDir("/root/dir"), c.want) << (c.font ? c.font : "-");
  }
}

// ---------------------------------------------------------------------------
// Selectors, list, statuses

TEST(Access, SelectorsAndStatuses) {
  // Both sides of the @ need something other than blanks. Outer blanks are tolerated, and so is a
  // second @, as in box@app@x.
  for (const char* bad : {"box", "box@", "@app", " @ ", "", "  box  "}) {
    EXPECT_THROW(validateInstanceSelector(bad), qx::Error) << bad;
  }
  for (const char* good : {"box@app", " box@app ", "box@app@x"}) {
    EXPECT_NO_THROW(validateInstanceSelector(good)) << good;
  }
  // The first two fields are trimmed and joined. If one is blank the result is empty, never half a
  // selector such as "box@".
  EXPECT_EQ(instanceSelector({" box ", " app ", "", ""}), "box@app");
  EXPECT_EQ(instanceSelector({"box", " ", "", ""}), "");

  // The status is chosen from the message text, also when it stands behind an "exit status 1: "
  // prefix. The last case, whose message matches none of the others, gives 502.
  struct Case {
    qx::Error err;
    int status;
  } cases[] = {
      {qx::Error(errInstanceForbidden), 403},
      {qx::Error("account id is required"), 401},
      {qx::Error("exit status 1: deploy uid is required"), 401},
      {qx::Error("invalid instance selector"), 400},
      {qx::Error("invalid publish create payload: unexpected end of JSON input"), 400},
      {qx::Error("exit status 1: no such instance"), 502},
  };
  for (const auto& c : cases) EXPECT_EQ(authorizationStatus(c.err), c.status) << c.err.what();
}

TEST(Access, InstanceListRows) {
  // Unknown keys such as "extra" are dropped on the way back out, and a missing username stays
  // missing instead of becoming an empty string.
  auto list = parseInstanceList(R"([{"name":"a","owner_deploy_id":"o","status":"running","extra":1},)"
                                R"({"name":"b","owner_deploy_id":"o","status":"stopped","username":"u"}])");
  ASSERT_EQ(list.rows.size(), 2u);
  EXPECT_EQ(instancesJSON(list),
            R"([{"name":"a","owner_deploy_id":"o","status":"running"},)"
            R"({"name":"b","owner_deploy_id":"o","status":"stopped","username":"u"}])");
  // A null list and an empty one stay distinct through parsing and printing.
  EXPECT_EQ(instancesJSON(parseInstanceList("null")), "null");
  EXPECT_EQ(instancesJSON(parseInstanceList(" [] ")), "[]");
  EXPECT_THROW(parseInstanceList("[{\"name\":1}]"), qx::Error);
  EXPECT_THROW(parseInstanceList("quenlixctl: broken"), qx::Error);
  auto owned = filterInstancesByOwnerDeployID(list.rows, " o ");
  EXPECT_EQ(owned.size(), 2u);
  // A blank owner matches no rows; it does not mean "no filter".
  EXPECT_TRUE(filterInstancesByOwnerDeployID(list.rows, " ").empty());
}

// ---------------------------------------------------------------------------
// Publish relay URLs

TEST(PublishRelay, TargetURLs) {
  // The base keeps its path but loses its query and fragment, the scheme is lowercased, and an
  // empty query adds no question mark.
  struct Case {
    std::string base, path, query, want;
  } cases[] = {
      {"http://admin:18081/x/", "/api/publish/list", "all=1", "http://admin:18081/x/api/publish/list?all=1"},
      {"https://h/x?q=1#frag", "/api/publish/status", "", "https://h/x/api/publish/status"},
      {"HTTP://h", "/api/publish/http/create", "", "http://h/api/publish/http/create"},
  };
  for (const auto& c : cases) EXPECT_EQ(buildQuenlixAdminURL(c.base, c.path, c.query), c.want) << c.base;
  // Slashes where the parts meet collapse into one, and blanks around the base are trimmed: " /a//
  // " and "//b" give /a/b.
  EXPECT_EQ(joinURLPath(" /a// ", "//b"), "/a/b");
  EXPECT_EQ(joinURLPath("", "/b"), "/b");
  struct Bad {
    std::string base, err;
  } bad[] = {{"ftp://h/", "invalid quenlix-admin base_url scheme"}, {"/only/path", "invalid quenlix-admin base_url"}};
  for (const auto& b : bad) {
    try {
      parseQuenlixAdminBaseURL(b.base);
      // Reached only when the bad URL was accepted, which would otherwise pass unnoticed because
      // the text check sits in the handler.
      ADD_FAILURE() << b.base;
    } catch (const qx::Error& e) {
      EXPECT_EQ(std::string(e.what()), b.err);
    }
  }
}

// ---------------------------------------------------------------------------
// WebSocket origin policy

TEST(Upgrader, OriginMustNameAHostOfTheRequest) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    bool ok;
  } cases[] = {
      {{{"Host", "box:8080"}}, true},
      {{{"Host", "box:8080"}, {"Origin", "http://BOX:8080"}}, true},
      {{{"Host", "box:8080"}, {"Origin", "http://box"}}, false},
      {{{"Host", "box:8080"}, {"Origin", "http://evil:8080"}}, false},
      {{{"Host", "box:8080"}, {"Origin", "null"}}, false},
      {{{"Host", "127.0.0.1:8080"}, {"X-Forwarded-Host", "a.example, front.example"}, {"Origin", "https://front.example"}}, true},
      {{{"Host", "127.0.0.1:8080"}, {"X-Original-Host", "orig.example"}, {"Origin", "https://orig.example"}}, true},
      {{{"Host", "127.0.0.1:8080"}, {"Forwarded", "for=1.2.3.4;host=\"fw.example:444\";proto=https"}, {"Origin", "https://fw.example:444"}}, true},
      {{{"Host", "127.0.0.1:8080"}, {"Forwarded", "for=1.2.3.4"}, {"Origin", "https://fw.example"}}, false},
  };
  for (const auto& c : cases) {
    qx::http::Request req;
    for (const auto& [k, v] : c.headers) req.headers.add(k, v);
    // No server parses this request, so the host field is filled by hand from the header.
    req.host = req.headers.get("Host");
    EXPECT_EQ(upgraderCheckOrigin(req), c.ok) << req.headers.get("Origin") << " " << c.headers.back().second;
  }
}

// ---------------------------------------------------------------------------
// Input locks

TEST(InputLocks, OwnersScopesAndExpiry) {
  pluginServer s;
  LockClock::time_point t{};
  // The lock clock reads t by reference, so the test moves time by changing t and never sleeps.
  s.now = [&t] { return t; };
  // The blanks are deliberate: scopes and client ids are trimmed before they are compared.
  agentScope scope{" box@app ", " u1 "};
  agentScope other{"box@app", "u2"};
  // The owner is a fixed prefix plus 64 characters derived from the trimmed client id, so " A "
  // here and "A" in the queries below name the same owner.
  std::string a = serverRevisionInputLockOwner(" A ");
  EXPECT_EQ(a.rfind("server-revision:", 0), 0u);
  EXPECT_EQ(a.size(), std::string("server-revision:").size() + 64);

  EXPECT_FALSE(s.terminalInputBlocked(scope, "A"));
  s.setTerminalInputBlocked(scope, a, true);
  EXPECT_TRUE(s.terminalInputBlocked(scope, "A"));
  EXPECT_FALSE(s.terminalInputBlocked(scope, "B"));
  EXPECT_TRUE(s.terminalInputBlocked(scope, " "));  // no client id: any lock of the scope holds
  EXPECT_FALSE(s.terminalInputBlocked(other, "A"));

  // A lock lasts 60 seconds. Set at 0, it would end at 60; renewed at 59, it still holds at 118
  // and ends at exactly 119.
  t += std::chrono::seconds(59);
  s.setTerminalInputBlocked(scope, a, true);  // renewed
  t += std::chrono::seconds(59);
  EXPECT_TRUE(s.terminalInputBlocked(scope, "A"));
  t += std::chrono::seconds(1);  // expiry equal to now: expired
  EXPECT_FALSE(s.terminalInputBlocked(scope, "A"));
  // The query that found the lock expired also removed it; there was no separate clean-up call.
  EXPECT_TRUE(s.inputLocks.empty());

  s.setTerminalInputBlocked(scope, a, true);
  s.setTerminalInputBlocked(scope, a, false);
  EXPECT_FALSE(s.terminalInputBlocked(scope, ""));
  EXPECT_TRUE(s.inputLocks.empty());
  s.setTerminalInputBlocked({"box@app", " "}, a, true);  // blank account: nothing
  EXPECT_TRUE(s.inputLocks.empty());

  // Words are trimmed and compared without regard to case. Anything unlisted reads as false, even
  // the number 2.
  for (const char* yes : {"1", "on", " YES ", "true", "lock", "locked", "blocked"}) EXPECT_TRUE(parseBoolQuery(yes)) << yes;
  for (const char* no : {"0", "false", "no", "unlock", "", "2"}) EXPECT_FALSE(parseBoolQuery(no)) << no;
}

TEST(ServerRevision, StateScriptRunsInAShell) {
  // The script the instance runs, here in a local shell over a private /tmp path.
  TempDir d;
  // The single quotes in the name and the revision would break the script if either were pasted in
  // without shell quoting.
  std::string s1 = serverRevisionStateScript("name'x", "rev'1");
  auto runIt = [&](const std::string& sc) {
    ToolRun run;
    run.program = "/bin/sh";
    std::string local = sc;
    auto pos = local.find("/tmp/vaxo-webshell-server-revision");
    // Only the first occurrence is redirected into the private directory. If the script no longer
    // held this path, find would give npos and replace would throw, so the real path is never used
    // by accident.
    local.replace(pos, std::string("/tmp/vaxo-webshell-server-revision").size(), d.path() + "/state");
    run.args = {"-c", local};
    return runInstanceTool(qx::Context::background(), run).combined;
  };
  // The order matters, as each run compares with the state the previous one left: no file yet, the
  // same revision, then a different one.
  EXPECT_EQ(runIt(s1), "initialized\n");
  EXPECT_EQ(runIt(s1), "unchanged\n");
  EXPECT_EQ(readFile(fs::path(d.path()) / "state" / "name'x"), "rev'1\n");
  EXPECT_EQ(runIt(serverRevisionStateScript("name'x", "rev2")), "changed\n");
  // The name is a digest over instance, account and client id with zero bytes between them. The
  // length is given because of those bytes: 7 + 1 + 1 + 1 + 1 = 11.
  EXPECT_EQ(serverRevisionStateName({"box@app", "u"}, "c"), sha256Hex(std::string("box@app\0u\0c", 11)));
}
