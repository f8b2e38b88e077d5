// Shell packages: id, the two documents, the archive, icons.
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <qx/error.hpp>

#include "page/ui_assets.h"
#include "publish/publish_shell.h"
#include "publish_test_util.h"

using namespace qx::admin;
using publishtest::png;
using publishtest::unzip;

namespace {

TEST(PublishShell, PackageIDs) {
  std::string a = makeAutogenPackageID("rec-1", "My App", "");
  EXPECT_EQ(a.size(), 29u);
  EXPECT_EQ(a.rfind("autogen.quenlix.h", 0), 0u);
  EXPECT_TRUE(validPublishPackageID(a));
  EXPECT_EQ(makeAutogenPackageID("rec-1", "  My App \t", ""), a);
  EXPECT_EQ(makeAutogenPackageID("rec-1", "My App", defaultAutogenIconPNG()), a);
  EXPECT_NE(makeAutogenPackageID("rec-1", "my app", ""), a);
  EXPECT_NE(makeAutogenPackageID("rec-1", "My  App", ""), a);
  // Two records with the same title and icon do not share a package.
  EXPECT_NE(makeAutogenPackageID("rec-2", "My App", ""), a);
  EXPECT_NE(makeAutogenPackageID("rec-1", "ab", "c"), makeAutogenPackageID("rec-1", "a", "bc"));
  for (std::string bad : {"", "A", "a..b", "-a", "a-", "a_b"}) EXPECT_FALSE(validPublishPackageID(bad)) << bad;
  for (std::string good : {std::string("a"), std::string("0-9"), std::string(63, 'a')}) EXPECT_TRUE(validPublishSubdomain(good)) << good;
  for (std::string bad : {std::string(), std::string("-a"), std::string("A"), std::string(64, 'a'), std::string("a.b")}) EXPECT_FALSE(validPublishSubdomain(bad)) << bad;
}

TEST(PublishShell, DocumentsAndArchive) {
  buildPublishedHTTPShellManifestRequest req{" autogen.quenlix.h0123456789ab ", " myapp ", " My App ", true,
                                             " http://127.0.0.1:53444/publish/http/tok/ "};
  std::string manifest = buildPublishedHTTPShellManifest(req);
  EXPECT_EQ(manifest,
            "qor-sdk-version: \"0.1\"\n"
            "package: autogen.quenlix.h0123456789ab\n"
            "version: 0.0.1-autogen\n"
            "name: My App\n"
            "application:\n"
            "    subdomain: myapp\n"
            "    public_path:\n"
            "        -   /\n"
            "    upstreams:\n"
            "        -   location: /\n"
            "            backend: http://127.0.0.1:53444/publish/http/tok/\n"
            "    health_check:\n"
            "        disable: true\n");
  req.SkipAuth = false;
  EXPECT_EQ(buildPublishedHTTPShellManifest(req).find("public_path"), std::string::npos);
  std::string pkg = buildPublishedHTTPShellPackageFile(req);
  EXPECT_EQ(pkg,
            "package: autogen.quenlix.h0123456789ab\n"
            "version: 0.0.1-autogen\n"
            "name: My App\n"
            "admin_only: true\n");
  std::string zip = buildPublishedHTTPShellHUX(manifest, pkg, defaultAutogenIconPNG());
  auto entries = unzip(zip);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].first, "manifest.yml");
  EXPECT_EQ(entries[0].second, manifest);
  EXPECT_EQ(entries[1].first, "package.yml");
  EXPECT_EQ(entries[2].first, "icon.png");
  EXPECT_EQ(entries[2].second, defaultAutogenIconPNG());

  // Read by an independent reader (Python's zipfile): members in order, Deflate, date and time
  // zero, no extra fields, comments or directories; the documents' bytes as built.
  char dir[] = "/tmp/qx-publish-zip-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/p.hux";
  { std::ofstream(path, std::ios::binary) << zip; }
  std::string script =
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "print(repr(z.comment))\n"
      "for i in z.infolist():\n"
      "    h = open(sys.argv[1], 'rb'); h.seek(i.header_offset); local = h.read(30)\n"
      "    print(i.filename, i.compress_type, i.date_time, i.extra, repr(i.comment), i.is_dir(),\n"
      "          local[10:14].hex(), int.from_bytes(local[28:30], 'little'))\n"
      "print(z.read('manifest.yml') == open(sys.argv[2], 'rb').read(), z.testzip())\n";
  std::string manifestPath = std::string(dir) + "/manifest.yml";
  { std::ofstream(manifestPath, std::ios::binary) << manifest; }
  std::string cmd = "python3 -c \"$QX_SCRIPT\" '" + path + "' '" + manifestPath + "'";
  ::setenv("QX_SCRIPT", script.c_str(), 1);
  std::string got;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char b[512];
    while (std::fgets(b, sizeof b, f)) got += b;
    ::pclose(f);
  }
  ::unsetenv("QX_SCRIPT");
  std::filesystem::remove_all(dir);
  EXPECT_EQ(got,
            "b''\n"
            "manifest.yml 8 (1980, 0, 0, 0, 0, 0) b'' b'' False 00000000 0\n"
            "package.yml 8 (1980, 0, 0, 0, 0, 0) b'' b'' False 00000000 0\n"
            "icon.png 8 (1980, 0, 0, 0, 0, 0) b'' b'' False 00000000 0\n"
            "True None\n");
  // Without icon bytes the member is left out.
  EXPECT_EQ(unzip(buildPublishedHTTPShellHUX(manifest, pkg, "")).size(), 2u);
}

// The built-in icon's bytes enter the id of every package without a custom icon: a changed
// file (or a changed embedding of it) would give every such package a new id.
TEST(PublishShell, DefaultIconBytesArePinned) {
  std::string_view icon = defaultAutogenIconPNG();
  EXPECT_EQ(icon.size(), 17284u);
  EXPECT_EQ(sha256HexPrefix(icon, 32), "df32a3a5cb38976c28480dd2f1efaf605ea15ea28c3ea6da63fa652e86ceb4ca");
}

TEST(PublishShell, Icons) {
  // Re-encoded: a text chunk is dropped, the picture kept.
  std::string withText = png(8, 8, true);
  std::string normal = normalizeIconPNG(withText);
  EXPECT_EQ(normal.find("tEXt"), std::string::npos);
  EXPECT_EQ(normalizeIconPNG(normal), normal);
  EXPECT_EQ(normalizeIconPNG(defaultAutogenIconPNG()).substr(0, 8), "\x89PNG\r\n\x1a\n");
  struct Bad {
    std::string name, bytes;
  };
  std::vector<Bad> bad = {
      {"jpeg", std::string("\xff\xd8\xff\xe0\x00\x10JFIF\x00", 11)},
      {"empty rows", png(8, 8, false, 2)},
      {"cut", withText.substr(0, withText.size() / 2)},
      // A tiny file that declares a huge image: refused before a row is decoded.
      {"bomb", png(60000, 60000, false, 1)},
      {"too wide", png(kMaxIconSide + 1, 1)},
  };
  for (const auto& b : bad) {
    try {
      normalizeIconPNG(b.bytes);
      ADD_FAILURE() << b.name;
    } catch (const qx::Error& e) {
      EXPECT_EQ(std::string(e.what()), "icon must be a valid png image") << b.name;
    }
  }
  EXPECT_EQ(decodePublishedIconPNGBase64("  "), std::nullopt);
  EXPECT_EQ(decodePublishedIconPNGBase64(encodeBase64(normal)), normal);
  EXPECT_EQ(decodePublishedIconPNGBase64(encodeBase64("ab")), std::string("ab"));
  for (std::string badText : {"abc", "ab!d", "a=bc"}) {
    try {
      decodePublishedIconPNGBase64(badText);
      ADD_FAILURE() << badText;
    } catch (const qx::Error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("decode stored icon failed: ", 0), 0u) << badText;
    }
  }
}

}  // namespace
