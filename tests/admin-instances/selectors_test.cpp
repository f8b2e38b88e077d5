/*
 * Checks, without a running service, how instance selectors are parsed, how a core row is matched
 * to its owner, and how owner names and document uids are filled in. The current app's id is
 * passed in as an argument, mostly "me", so the cases can also cover an app without an id. Rows
 * are built from short JSON texts, and package files are written to a temporary directory.
 * Failures are compared by their exact text or its beginning, with an empty text standing for
 * success.
 */
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>
#include <qx/error.hpp>

#include "instances/owner_apps.h"
#include "core/selectors.h"
#include "test_util.h"

using namespace qx::admin;

namespace {
// Turns a thrown std::exception into its text and gives an empty string when nothing was thrown,
// so one comparison covers both success and failure.
std::string errorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}
qx::Json row(const char* json) { return qx::Json::parse(json); }
}  // namespace

// A selector is a name, optionally followed by "@" and a deploy id. Blanks around either part are
// dropped: "  web @ app.one  " gives "web" and "app.one". A blank text counts as missing, not as
// invalid.
TEST(Selectors, Parse) {
  struct Case {
    const char* text;
    const char* name;
    const char* deploy;
    const char* err;
  } cases[] = {
      {"web", "web", "", ""},
      {"  web @ app.one  ", "web", "app.one", ""},
      {"web@a@b", "", "", "invalid name"},
      {"Web", "", "", "invalid name"},
      {"web@", "", "", "invalid name"},
      {"web@-x", "", "", "invalid name"},
      {"", "", "", "name is required"},
      {"   ", "", "", "name is required"},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "", "", "invalid name"},
  };
  for (const auto& c : cases) {
    instanceSelector sel;
    EXPECT_EQ(errorOf([&] { sel = parseInstanceSelector(c.text); }), c.err) << c.text;
    // The fields are compared only for valid input, since a failed parse assigns nothing to sel.
    if (!*c.err) {
      EXPECT_EQ(sel.Name, c.name);
      EXPECT_EQ(sel.DeployID, c.deploy);
    }
  }
  EXPECT_EQ(errorOf([] { validateOwnerDeployID(" "); }), "missing deploy_id");
  EXPECT_EQ(errorOf([] { validateOwnerDeployID("a/b"); }), "invalid deploy_id");
  EXPECT_EQ(errorOf([] { validateOwnerDeployID("a.b_c-1"); }), "");
}

// Without a deploy id a selector matches the app's own rows and rows with no owner. With one it
// matches that owner's rows. The padded " me " shows that owner ids are trimmed before they are
// compared.
TEST(Selectors, MatchAndForeign) {
  auto mine = row(R"({"name": "web", "owner_deploy_id": " me "})");
  auto none = row(R"({"name": "web"})");
  auto other = row(R"({"name": "web", "owner_deploy_id": "other"})");
  EXPECT_TRUE(selectorMatchesCoreItem("web", "", mine, "me"));
  EXPECT_TRUE(selectorMatchesCoreItem("web", "", none, "me"));
  EXPECT_FALSE(selectorMatchesCoreItem("web", "", other, "me"));
  EXPECT_TRUE(selectorMatchesCoreItem("web", "other", other, "me"));
  EXPECT_FALSE(selectorMatchesCoreItem("web", "other", mine, "me"));
  // An app without an id of its own matches only rows that have no owner.
  EXPECT_TRUE(selectorMatchesCoreItem("web", "", none, ""));
  EXPECT_FALSE(selectorMatchesCoreItem("web", "", mine, ""));
  EXPECT_FALSE(selectorMatchesCoreItem("db", "", none, ""));

  EXPECT_TRUE(instanceManagedByOtherApp(&other, "me"));
  EXPECT_FALSE(instanceManagedByOtherApp(&mine, "me"));
  EXPECT_FALSE(instanceManagedByOtherApp(&none, "me"));
  EXPECT_FALSE(instanceManagedByOtherApp(&none, ""));
  EXPECT_TRUE(instanceManagedByOtherApp(&mine, ""));
  // No row at all is not foreign. The type is spelled out because it cannot be deduced from
  // nullptr.
  EXPECT_FALSE(instanceManagedByOtherApp<qx::Json>(nullptr, "me"));
}

TEST(OwnerApps, LanguageAndPackageFile) {
  packageFileConfig cfg{"App", {{"zh", "应用"}, {"en", "Application"}}};
  // zh-CN has no q and so counts as 1, ahead of en with 0.8, and falls back to the "zh" entry. In
  // the next line q=0 rules it out and en wins.
  EXPECT_EQ(resolvePackageDisplayName(cfg, "fr;q=0.2, zh-CN, en;q=0.8"), "应用");
  EXPECT_EQ(resolvePackageDisplayName(cfg, "fr;q=0.2, zh-CN;q=0, en;q=0.8"), "Application");
  EXPECT_EQ(resolvePackageDisplayName(cfg, "de"), "App");
  EXPECT_EQ(resolvePackageDisplayName(std::nullopt, "en"), "");
  packageFileConfig under{"X", {{"zh_TW", "繁體"}}};
  EXPECT_EQ(resolvePackageDisplayName(under, "ZH-tw"), "繁體");
  // fr with q=2 comes first, de with an unreadable q still ranks above en with 0.5, and "*" and
  // the empty entry are dropped.
  EXPECT_EQ(parseAcceptLanguageTags("en;q=0.5, *, ,de;q=x, fr;q=2"), (std::vector<std::string>{"fr", "de", "en"}));

  qxtest::TempDir tmp;
  auto good = tmp.str() + "/package.yml";
  qxtest::writeFile(good, "name: ' My App '\nversion: 1\nlocales:\n  zh_CN:\n    name: 我的\n");
  auto cfg2 = loadPackageFile(good);
  ASSERT_TRUE(cfg2);
  EXPECT_EQ(cfg2->Name, " My App ");
  EXPECT_EQ(resolvePackageDisplayName(cfg2, "zh-cn"), "我的");
  auto bad = tmp.str() + "/bad.yml";
  qxtest::writeFile(bad, "name: [unclosed\n");
  EXPECT_EQ(errorOf([&] { loadPackageFile(bad); }).rfind("invalid " + bad + ": ", 0), 0u);
  // A missing file gives an empty result, while a broken one throws.
  EXPECT_FALSE(loadPackageFile(tmp.str() + "/missing.yml"));
}

TEST(OwnerApps, EnrichRows) {
  std::vector<payloadMap> rows = {payloadMap::parse(R"({"name": "a", "owner_deploy_id": " other.app "})"),
                                  payloadMap::parse(R"({"name": "b"})"),
                                  payloadMap::parse(R"({"name": "c", "owner_deploy_id": "me"})")};
  enrichInstanceOwnerMetadata(rows, "me");
  EXPECT_EQ(rows[0]["owner_deploy_id"], "other.app");
  // With no package name found, the trimmed deploy id serves as the app name and no icon URL is
  // added.
  EXPECT_EQ(rows[0]["owner_app_name"], "other.app");
  EXPECT_EQ(rows[0]["owner_is_current_app"], false);
  EXPECT_FALSE(rows[0].contains("owner_app_icon_url"));
  // A row without an owner gains just the ownership flag: "name" plus that makes two.
  EXPECT_EQ(rows[1].size(), 2u);
  EXPECT_EQ(rows[1]["owner_is_current_app"], true);
  EXPECT_EQ(rows[2]["owner_is_current_app"], true);
}

TEST(OwnerApps, DocumentMountUID) {
  qx::http::Headers h;
  h.add("X-QX-USER-ID", " 1000 ");
  auto in = payloadMap::parse(R"({"name": "box", "mount_document": true, "document_uid": "2000"})");
  auto out = withDocumentMountUID(qx::Context(), h, in);
  // The user id from the header, trimmed, replaces the 2000 sent in the body, and the input itself
  // stays unchanged.
  EXPECT_EQ(out["document_uid"], "1000");
  EXPECT_EQ(in["document_uid"], "2000");
  auto plain = payloadMap::parse(R"({"name": "box"})");
  EXPECT_FALSE(withDocumentMountUID(qx::Context(), h, plain).contains("document_uid"));
  // The body's own uid is no substitute when the header is missing.
  EXPECT_EQ(errorOf([&] { withDocumentMountUID(qx::Context(), qx::http::Headers(), in); }), "document uid is unavailable");

  instanceState s;
  s.MountClientFS = true;
  ensureDocumentMountUID(qx::Context(), h, s);
  EXPECT_EQ(s.DocumentUID, "1000");
  instanceState t;
  t.MountDocument = true;
  EXPECT_EQ(errorOf([&] { ensureDocumentMountUID(qx::Context(), qx::http::Headers(), t); }), "document uid is unavailable");
  // The failed call leaves the state as it was.
  EXPECT_EQ(t.DocumentUID, "");
}
