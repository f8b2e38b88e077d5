/*
 * Checks how a create request becomes a build session, how build output moves its progress, and
 * how sessions are kept as one JSON file each. Payload and progress tests work on plain values.
 * The store tests share a fixture that gives each test its own temporary directory, and they often
 * write session files by hand so that loading, normalising and rewriting can be seen in the bytes
 * on disk. The last test covers the error texts of the atomic file writer, which must leave no
 * temporary file behind when a step fails.
 */
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>
#include <qx/error.hpp>

#include "builds/build_sessions.h"
#include "common/atomic_file.h"
#include "test_util.h"

using namespace qx::admin;
using qxtest::FileWritesFail;
using qxtest::LogCapture;
using qxtest::readFile;
using qxtest::TempDir;
using qxtest::writeFile;

namespace {
payloadMap P(const char* json) { return payloadMap::parse(json); }

// Runs fn and returns its exception text, or an empty string when nothing is thrown, so comparing
// with "" asserts success. An exception not derived from std::exception passes through and fails
// the test.
std::string errorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}
}  // namespace

// A value of the wrong JSON type counts as absent: "no" leaves SSH on and the string "2222" leaves
// the port at 0. A fraction is cut, so 2222.9 gives 2222. A clone_from value is trimmed and
// switches both the mode and the hint.
TEST(BuildSessionFromPayload, Fields) {
  struct Case {
    const char* payload;
    bool ssh;
    std::int64_t port;
    const char* mode;
    const char* source;
    const char* hint;
  } cases[] = {
      {R"({"name": "a"})", true, 0, "new", "", "Building..."},
      {R"({"name": "a", "enable_ssh": false})", false, 0, "new", "", "Building..."},
      {R"({"name": "a", "enable_ssh": "no"})", true, 0, "new", "", "Building..."},
      {R"({"name": "a", "ssh_port": 2222.9})", true, 2222, "new", "", "Building..."},
      {R"({"name": "a", "ssh_port": "2222"})", true, 0, "new", "", "Building..."},
      {R"({"name": "a", "clone_from": " src "})", true, 0, "clone", "src", "Cloning..."},
  };
  for (const auto& c : cases) {
    auto s = buildSessionFromCreatePayload(P(c.payload));
    EXPECT_EQ(s.EnableSSH, c.ssh) << c.payload;
    EXPECT_EQ(s.SSHPort, c.port) << c.payload;
    EXPECT_EQ(s.BuildMode, c.mode) << c.payload;
    EXPECT_EQ(s.BuildSource, c.source) << c.payload;
    EXPECT_EQ(s.BuildHint, c.hint) << c.payload;
    EXPECT_EQ(s.Status, "building");
    EXPECT_TRUE(s.Active);
    EXPECT_EQ(s.BuildProgress, 0);
    EXPECT_EQ(s.CreatedAt, s.UpdatedAt);
  }
  // debian_version is accepted as a key for the distro version.
  auto d = buildSessionFromCreatePayload(P(R"({"name": "a", "debian_version": "12"})"));
  EXPECT_EQ(d.DistroVersion, "12");
  // Upper case, an empty name, a path and an over-long name must all be refused with the same
  // text.
  for (const char* bad : {R"({"name": "A"})", R"({"name": ""})", R"({"name": "../x"})",
                          R"({"name": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})"}) {
    try {
      buildSessionFromCreatePayload(P(bad));
      // Reached only when the call accepts the bad name.
      ADD_FAILURE() << bad;
    } catch (const qx::Error& e) {
      EXPECT_STREQ(e.what(), "invalid instance name");
    }
  }
}

// Progress is step * 100 / total, so 2/4 gives 50 and 03/4 gives 75. 7/4 would be 175 and is held
// at 100, while the hint keeps the numbers as printed. Step 0 and a number too large for the
// integer type give no step, leaving 10 and the mode's own hint.
TEST(BuildSessionProgress, Table) {
  struct Step {
    const char* chunk;
    std::int64_t progress;
    const char* hint;
  };
  struct Case {
    const char* mode;
    std::vector<Step> steps;
  } cases[] = {
      {"new", {{"STEP 2/4: install\n", 50, "Step 2 of 4"}, {"plain line\n", 50, "Step 2 of 4"}}},
      {"new", {{"STEP 7/4\n", 100, "Step 7 of 4"}}},
      {"new", {{"STEP 03/4\n", 75, "Step 3 of 4"}, {"STEP 1/4\n", 25, "Step 1 of 4"}}},
      {"new", {{"STEP 0/4: build rootfs\n", 10, "Building..."}}},
      {"clone", {{"Clone: copy rootfs\n", 10, "Cloning..."}}},
      {"new", {{"Bundle created\n", 100, "Complete"}}},
      {"new", {{"STEP  99999999999999999999999/4\n", 10, "Building..."}}},
  };
  for (const auto& c : cases) {
    buildSessionState s;
    s.BuildMode = c.mode;
    // Steps of one case run on the same state. That shows a plain line keeping the earlier 50, and
    // a later STEP 1/4 taking progress back from 75 to 25.
    for (const auto& st : c.steps) {
      updateBuildProgress(s, st.chunk);
      EXPECT_EQ(s.BuildProgress, st.progress) << st.chunk;
      EXPECT_EQ(s.BuildHint, st.hint) << st.chunk;
    }
  }
}

class SessionStoreTest : public ::testing::Test {
 protected:
  // Must stay declared before store: members are built in this order, and the store's path is
  // taken from tmp.
  TempDir tmp;
  std::string dir() { return tmp.str() + "/sessions"; }
  buildSessionStore store{tmp.str() + "/sessions"};
};

TEST_F(SessionStoreTest, FileFormAndNormalisation) {
  auto s = store.start(P(R"({"name": "web", "image_name": "debian<12>"})"));
  auto bytes = readFile(dir() + "/web.json");
  // The file ends at the closing brace, without a newline.
  EXPECT_EQ(bytes.back(), '}');
  EXPECT_NE(bytes.find(R"("image_name": "debian\u003c12\u003e")"), std::string::npos) << bytes;
  EXPECT_NE(bytes.find(R"("enable_ssh": true)"), std::string::npos);
  EXPECT_EQ(bytes.find("build_progress"), std::string::npos);  // 0 is left out
  EXPECT_EQ(bytes.find("\"log\""), std::string::npos);

  // A blank status and absent build_mode and updated_at are filled on load, the last from
  // created_at, and the result is written back to the file.
  writeFile(dir() + "/old.json", R"({"name": "old", "status": "  ", "enable_ssh": false, "created_at": "2025-01-01T00:00:00Z"})");
  auto old = store.load("old");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->Status, "building");
  EXPECT_EQ(old->BuildMode, "new");
  EXPECT_EQ(old->UpdatedAt, "2025-01-01T00:00:00Z");
  auto rewritten = readFile(dir() + "/old.json");
  EXPECT_NE(rewritten.find(R"("build_mode": "new")"), std::string::npos);
  // A trailing newline alone is not a difference, so this load must leave the file as it is.
  writeFile(dir() + "/old.json", rewritten + "\n");
  store.load("old");
  EXPECT_EQ(readFile(dir() + "/old.json"), rewritten + "\n");

  writeFile(dir() + "/bad.json", R"({"name": "bad", "build_progress": "x"})");
  EXPECT_THROW(store.load("bad"), qx::Error);
  // One undecodable file fails the whole listing, not just its own row.
  EXPECT_THROW(store.listMissing({}), qx::Error);
}

// Reading and changing calls alike must report the decoder's text unaltered and leave the broken
// file byte for byte as it was.
TEST_F(SessionStoreTest, MalformedFileGivesTheDecodersText) {
  struct Case {
    const char* file;
    const char* error;
  };
  // The first three rows are syntax errors, the others valid JSON of the wrong type. A type error
  // quotes a number's value, as in 2.5, but names a string only by its type.
  const Case cases[] = {
      {"{not json", "invalid character 'n' looking for beginning of object key string"},
      {"", "unexpected end of JSON input"},
      {R"({"name": "bad"}])", "invalid character ']' after top-level value"},
      {R"("bad")", "json: cannot unmarshal string into object"},
      {R"({"name": "bad", "build_progress": "x"})", R"(json: cannot unmarshal string into field "build_progress" of type int64)"},
      {R"({"name": "bad", "build_progress": 2.5})", R"(json: cannot unmarshal number 2.5 into field "build_progress" of type int64)"},
      {R"({"name": "bad", "active": "yes"})", R"(json: cannot unmarshal string into field "active" of type bool)"},
  };
  for (const auto& c : cases) {
    writeFile(dir() + "/bad.json", c.file);
    EXPECT_EQ(errorOf([&] { store.load("bad"); }), c.error) << c.file;
    EXPECT_EQ(errorOf([&] { store.listMissing({}); }), c.error) << c.file;
    EXPECT_EQ(errorOf([&] { store.append("bad", "line\n"); }), c.error) << c.file;
    EXPECT_EQ(errorOf([&] { store.markFailed("bad", "e"); }), c.error) << c.file;
    EXPECT_EQ(errorOf([&] { store.clearActiveFlags(); }), c.error) << c.file;
    EXPECT_EQ(readFile(dir() + "/bad.json"), c.file);
  }
}

// A full disk must not turn a read into a failure: the session read is served and the failed
// rewrite logged; writes that were asked for still fail.
TEST_F(SessionStoreTest, ReadsServeWhatTheyReadWhenTheRewriteFails) {
  const std::string old = R"({"name": "old", "status": "  ", "enable_ssh": false, "created_at": "2025-01-01T00:00:00Z"})";
  writeFile(dir() + "/old.json", old);
  LogCapture log;
  std::string loadError, listError, appendError;
  std::optional<buildSessionState> loaded;
  std::vector<payloadMap> rows;
  {
    FileWritesFail full;
    loadError = errorOf([&] { loaded = store.load("old"); });
    listError = errorOf([&] { rows = store.listMissing({}); });
    // Unlike the two reads, append was asked to write, so its failure must reach the caller.
    appendError = errorOf([&] { store.append("old", "more\n"); });
  }
  EXPECT_EQ(loadError, "");
  EXPECT_EQ(listError, "");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->Status, "building");
  EXPECT_EQ(loaded->BuildMode, "new");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["name"], "old");
  EXPECT_EQ(rows[0]["status"], "building");
  EXPECT_NE(appendError.find("file too large"), std::string::npos) << appendError;
  EXPECT_EQ(readFile(dir() + "/old.json"), old);
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir())) files.push_back(e.path().filename());
  // The failed rewrites must leave no temporary file next to the session.
  EXPECT_EQ(files, (std::vector<std::string>{"old.json"}));
  auto logged = log.text();
  EXPECT_NE(logged.find("rewrite normalized " + dir() + "/old.json failed: "), std::string::npos) << logged;
}

TEST_F(SessionStoreTest, AppendCutsLogAndFollowsProgress) {
  store.start(P(R"({"name": "web"})"));
  store.append("web", std::string(199990, 'x'));
  // 199990 + 20 is 200010, ten bytes over the 200000 limit, so ten are cut from the front and the
  // newest line stays whole.
  store.append("web", "STEP 2/4: abcdefghi\n");  // 20 bytes
  auto s = store.load("web");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Log.size(), 200000u);
  EXPECT_EQ(s->Log.substr(s->Log.size() - 20), "STEP 2/4: abcdefghi\n");
  EXPECT_EQ(s->Log.substr(0, 10), std::string(10, 'x'));
  EXPECT_EQ(s->BuildProgress, 50);
  // An empty chunk changes nothing in the log.
  store.append("web", "");
  EXPECT_EQ(store.load("web")->Log.size(), 200000u);
}

TEST_F(SessionStoreTest, MarkFailed) {
  store.start(P(R"({"name": "web"})"));
  store.append("web", "pull failed: no space");
  store.markFailed("web", "no space");
  auto s = store.load("web");
  EXPECT_EQ(s->Status, "failed");
  EXPECT_FALSE(s->Active);
  EXPECT_EQ(s->BuildProgress, 100);
  EXPECT_EQ(s->BuildHint, "Build failed");
  // The log already contains "no space", so no ERROR line is added.
  EXPECT_EQ(s->Log, "pull failed: no space");
  // This text is trimmed and not yet in the log, so it is added on a line of its own, with a
  // newline put in first because the log did not end in one.
  store.markFailed("web", " disk gone ");
  EXPECT_EQ(store.load("web")->Log, "pull failed: no space\nERROR: disk gone\n");
}

// Calls for an unknown session or a name outside the pattern do nothing and do not throw; only
// start creates a session here.
TEST_F(SessionStoreTest, MissingSessionCreatesNoFile) {
  store.append("ghost", "x");
  store.markFailed("ghost", "e");
  store.setActive("ghost", true);
  store.remove("ghost");
  store.remove("../../etc/passwd");
  store.append("../x", "y");
  EXPECT_FALSE(std::filesystem::exists(dir() + "/ghost.json"));
  EXPECT_FALSE(store.load("../x"));
}

TEST_F(SessionStoreTest, ListMissing) {
  store.start(P(R"({"name": "b"})"));
  store.start(P(R"({"name": "a"})"));
  store.start(P(R"({"name": "c"})"));
  store.setActive("a", false);
  // A directory with a .json name, another extension and a leftover temporary file must all be
  // passed over.
  std::filesystem::create_directories(dir() + "/d.json");
  writeFile(dir() + "/e.txt", "x");
  writeFile(dir() + "/.f.json.tmp-1", "x");
  // a is listed and finished: its file goes; c is listed but still building: it stays, unshown.
  auto rows = store.listMissing({"a", "c"});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["name"], "b");
  EXPECT_EQ(rows[0]["pid"], 0);
  // The log is kept out of the rows; the fixed key count below catches a field added or dropped.
  EXPECT_FALSE(rows[0].contains("log"));
  EXPECT_EQ(rows[0].size(), 37u);
  EXPECT_FALSE(std::filesystem::exists(dir() + "/a.json"));
  EXPECT_TRUE(std::filesystem::exists(dir() + "/c.json"));

  // After a restart no session is active, so c's file is removed once the core lists it.
  store.clearActiveFlags();
  // With no names listed, both remaining sessions are shown and kept, though inactive. Removal
  // needs both: the name listed and the session no longer active.
  auto after = store.listMissing({});
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0]["name"], "b");
  EXPECT_EQ(after[0]["build_active"], false);
  EXPECT_EQ(after[1]["name"], "c");
  store.listMissing({"c"});
  EXPECT_FALSE(std::filesystem::exists(dir() + "/c.json"));
}

// The admin service words a failed file replacement with the step and the target's name.
TEST(AtomicFileTexts, NameTheStepAndTheTarget) {
  TempDir tmp;
  const std::string dir = tmp.str();
  // A plain file cannot be renamed over a directory, which makes the last step of the third write
  // below fail.
  std::filesystem::create_directories(dir + "/d.json/inner");
  std::string full;
  {
    FileWritesFail guard;
    full = errorOf([&] { writeFileAtomic(dir + "/a.json", "x", 0644, true); });
  }
  // The text names the target, not the temporary file that was actually being written.
  EXPECT_EQ(full, "write " + dir + "/a.json: file too large");
  EXPECT_EQ(errorOf([&] { writeFileAtomic(dir + "/none/a.json", "x", 0644, false); }),
            "open " + dir + "/none/a.json: no such file or directory");
  EXPECT_EQ(errorOf([&] { writeFileAtomic(dir + "/d.json", "x", 0600, true); }),
            "rename " + dir + "/d.json: is a directory");
  // Only the directory made above may remain, so each failed write has cleaned up after itself.
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir)) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"d.json"});
}
