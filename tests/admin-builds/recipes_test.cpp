// Generated recipes: whole texts for a table of option sets.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <qx/error.hpp>
#include <qx/json.hpp>

#include "builds/build_recipes.h"
#include "instances/instance_state.h"

namespace qx::admin {
namespace {

// Two steps: the strict parser reads a row's JSON text, then toSortedJson makes the map that
// buildLegacyDockerfile takes. Rows can so be written as plain JSON.
payloadMap payloadOf(const char* json) { return toSortedJson(qx::parse_json_strict(json)); }

// No blank at either end: rows that add packages append them with a leading blank, as in
// kDebianBase + " nodejs npm". The order counts, since whole recipes are compared.
const std::string kDebianBase =
    "systemd systemd-sysv systemd-resolved dbus dbus-user-session sudo ca-certificates locales less "
    "bash-completion iproute2 iputils-ping";

// The end of a debian recipe for one locale. The name is used twice in the sed command: as a
// pattern, where a dot must be escaped to match only a dot, and as the replacement, where it stays
// plain. For en_US.UTF-8 the command is s/^# *en_US\.UTF-8/en_US.UTF-8/, which uncomments that
// line of locale.gen.
std::string debianTail(const std::string& locale) {
  std::string dotted;
  for (char c : locale) {
    if (c == '.') dotted += '\\';
    dotted += c;
  }
  // The order matters: locale-gen builds only the locales that are uncommented, so sed comes
  // first, and ENV names the locale only once it exists.
  return "RUN sed -i 's/^# *" + dotted + "/" + locale + "/' /etc/locale.gen \\\n" +
         "  && locale-gen \\\n"
         "  && update-locale LANG=" + locale + "\n" +
         "ENV LANG=" + locale + " LC_ALL=" + locale + "\n";
}

// Update, install and cleanup share one RUN, so the package lists are removed in the layer that
// fetched them and add nothing to the image.
std::string aptInstall(const std::string& pkgs) {
  return "RUN apt-get update -y \\\n"
         "  && apt-get install -y --no-install-recommends " + pkgs + " \\\n" +
         "  && apt-get clean \\\n"
         "  && rm -rf /var/lib/apt/lists/*\n";
}

// The first RUN overwrites pacman.conf with > and the second appends with >>; swapped, the
// repositories would be lost. printf repeats its format for each argument, so every quoted word
// group becomes one line of the file.
const std::string kArchConf =
    "RUN printf '%s\\n' '[options]' 'SigLevel = Required DatabaseOptional' 'LocalFileSigLevel = Optional' "
    "'Architecture = auto' > /etc/pacman.conf\n"
    "RUN printf '%s\\n' '[core]' 'Include = /etc/pacman.d/mirrorlist' '[extra]' 'Include = /etc/pacman.d/mirrorlist' "
    ">> /etc/pacman.conf\n";

// Holds en_US.UTF-8 as fixed text, so it fits only rows that keep the default locale; the row with
// ja_JP.utf-8 spells its own ending out.
const std::string kArchEnd =
    "RUN pacman -S --noconfirm glibc\n"
    "RUN rm -rf /etc/pacman.d/gnupg && install -d -m 700 /etc/pacman.d/gnupg\n"
    "RUN sed -i 's/^# *en_US\\.UTF-8/en_US.UTF-8/' /etc/locale.gen \\\n"
    "  && locale-gen \\\n"
    "  && printf '%s\\n' 'LANG=en_US.UTF-8' > /etc/locale.conf\n"
    "ENV LANG=en_US.UTF-8 LC_ALL=en_US.UTF-8\n";

// Recipes are compared as whole texts, so a moved package, a changed blank or a different line
// break fails a row. A deliberate change to the builder has to be repeated here in each row it
// touches.
TEST(Recipes, TableOfOptionSets) {
  struct Case {
    const char* what;
    const char* payload;
    std::string want;  // the recipe, or the error text when wantError
    // Recipe rows leave this out; the two error rows at the end of the table set it.
    bool wantError = false;
  };
  // What the long rows pin down: " reg.example.com " is trimmed and put before debian:trixie,
  // "TUNA" is matched without regard to case, and the tag trixie becomes the suite name in the
  // mirror lines. Package groups are joined without removing duplicates, so curl stands twice in
  // the debian row and git twice in the arch row. The long install steps come from their own
  // builders and are checked by shape in the next test.
  const Case cases[] = {
      {"debian, nothing chosen", R"({"distro": "debian"})",
       "FROM library/debian:bookworm\n"
       "ENV DEBIAN_FRONTEND=noninteractive\n" +
           aptInstall(kDebianBase) + debianTail("en_US.UTF-8")},
      {"arch, nothing chosen", R"({"distro": "ArchLinux"})",
       "FROM library/archlinux:latest\n" + kArchConf +
           "RUN pacman -Syu --noconfirm --needed systemd sudo ca-certificates dbus bash-completion\n" + kArchEnd},
      {"debian image with a registry, tuna mirror, CJK locale and every tool",
       R"({"image_name": "debian:trixie", "image_registry": " reg.example.com ", "mirror_packages": true,
           "package_mirror": "TUNA", "locale": "ja_JP.UTF-8", "package_base": true, "package_pelgrin": true,
           "package_golang": true, "package_codex": true, "package_claude": true, "package_cli": true,
           "package_kde": true, "mirror_golang": true, "mirror_npm": true})",
       "FROM reg.example.com/debian:trixie\n"
       "RUN rm -f /etc/apt/sources.list.d/debian.sources \\\n"
       "  && printf '%s\\n' \\\n"
       "  'deb http://mirrors.tuna.tsinghua.edu.cn/debian/ trixie main contrib non-free non-free-firmware' \\\n"
       "  'deb http://mirrors.tuna.tsinghua.edu.cn/debian/ trixie-updates main contrib non-free non-free-firmware' \\\n"
       "  'deb http://mirrors.tuna.tsinghua.edu.cn/debian-security/ trixie-security main contrib non-free "
       "non-free-firmware' \\\n"
       "  > /etc/apt/sources.list\n"
       "ENV DEBIAN_FRONTEND=noninteractive\n" +
           aptInstall(kDebianBase +
                      " build-essential curl golang nodejs npm jq ripgrep rsync git curl wget vim xorg "
                      "kde-plasma-desktop sddm fonts-noto-cjk") +
           debianTail("ja_JP.UTF-8") +
           "RUN echo 'GOPROXY=https://goproxy.cn,direct' > /etc/profile.d/golang.sh\n"
           "RUN if command -v npm >/dev/null 2>&1; then npm config set registry https://registry.npmmirror.com; fi\n"
           "RUN if command -v npm >/dev/null 2>&1; then npm install -g @openai/codex || true; fi\n"
           "RUN if command -v npm >/dev/null 2>&1; then npm install -g @anthropic-ai/claude-code || true; fi\n" +
           buildPelgrinInstallStep()},
      {"debian, mirror_packages alone uses ustc and bookworm suites",
       R"({"distro": "debian", "mirror_packages": true, "package_npm": true, "package_xfce": true})",
       "FROM library/debian:bookworm\n"
       "RUN rm -f /etc/apt/sources.list.d/debian.sources \\\n"
       "  && printf '%s\\n' \\\n"
       "  'deb http://mirrors.ustc.edu.cn/debian/ bookworm main contrib non-free non-free-firmware' \\\n"
       "  'deb http://mirrors.ustc.edu.cn/debian/ bookworm-updates main contrib non-free non-free-firmware' \\\n"
       "  'deb http://mirrors.ustc.edu.cn/debian-security/ bookworm-security main contrib non-free "
       "non-free-firmware' \\\n"
       "  > /etc/apt/sources.list\n"
       "ENV DEBIAN_FRONTEND=noninteractive\n" +
           aptInstall(kDebianBase + " nodejs npm xorg xfce4 lightdm lightdm-gtk-greeter") + debianTail("en_US.UTF-8")},
      {"arch with mirrors, yay, cli, xfce; a lower-case encoding adds no CJK fonts",
       R"({"image_name": "docker.io/library/archlinux:base", "mirror_packages": true, "package_yay": true,
           "package_cli": true, "package_xfce": true, "locale": "ja_JP.utf-8"})",
       "FROM docker.io/library/archlinux:base\n"
       "RUN printf '%s\\n' 'Server = https://mirrors.ustc.edu.cn/archlinux/$repo/os/$arch' > /etc/pacman.d/mirrorlist\n" +
           kArchConf +
           "RUN printf '%s\\n' '[archlinuxcn]' 'Server = https://mirrors.ustc.edu.cn/archlinuxcn/$arch' >> "
           "/etc/pacman.conf\n"
           "RUN pacman -Syu --noconfirm --needed systemd sudo ca-certificates dbus bash-completion git jq ripgrep git "
           "curl wget vim xorg-server xfce4 lightdm lightdm-gtk-greeter\n"
           "RUN rm -rf /etc/pacman.d/gnupg \\\n"
           "  && install -d -m 700 /etc/pacman.d/gnupg \\\n"
           "  && pacman-key --init \\\n"
           "  && pacman-key --populate archlinux \\\n"
           "  && pacman-key --lsign-key 'farseerfc@archlinux.org' \\\n"
           "  && pacman -Sy --noconfirm archlinuxcn-keyring\n" +
           buildLegacyYayInstallStep() +
           "RUN pacman -S --noconfirm glibc\n"
           "RUN rm -rf /etc/pacman.d/gnupg && install -d -m 700 /etc/pacman.d/gnupg\n"
           "RUN sed -i 's/^# *ja_JP\\.utf-8/ja_JP.utf-8/' /etc/locale.gen \\\n"
           "  && locale-gen \\\n"
           "  && printf '%s\\n' 'LANG=ja_JP.utf-8' > /etc/locale.conf\n"
           "ENV LANG=ja_JP.utf-8 LC_ALL=ja_JP.utf-8\n"},
      {"a registry with a port keeps its own name and the debian recipe",
       R"({"image_name": "localhost:5000/debian", "image_registry": "reg.example.com"})",
       "FROM localhost:5000/debian\n"
       "ENV DEBIAN_FRONTEND=noninteractive\n" +
           aptInstall(kDebianBase) + debianTail("en_US.UTF-8")},
      {"a registry without a dot is no registry: one-line recipe",
       R"({"image_name": "debian:trixie", "image_registry": "myreg"})", "FROM myreg/debian:trixie\n"},
      {"another image: one-line recipe", R"({"image_name": "alpine:3.20", "package_cli": true})",
       "FROM alpine:3.20\n"},
      {"unknown mirror", R"({"distro": "debian", "package_mirror": "other"})", "invalid package mirror", true},
      {"no image, no known distribution", R"({"password": "x", "distro": "fedora"})", "image_name is required", true},
  };
  for (const auto& c : cases) {
    // All rows share the same assertions, so the trace is what names the row in a failure message.
    SCOPED_TRACE(c.what);
    payloadMap p = payloadOf(c.payload);
    if (c.wantError) {
      try {
        buildLegacyDockerfile(p);
        // Reached only if the builder accepts the payload; without it such a row would pass
        // unnoticed.
        ADD_FAILURE() << "no error";
      } catch (const qx::Error& e) {
        // The message must match in full. Only qx::Error is caught, so an exception of another
        // type leaves the test body and fails the test.
        EXPECT_EQ(std::string(e.what()), c.want);
      }
      // The comparison below would call the builder again, outside the try block.
      continue;
    }
    EXPECT_EQ(buildLegacyDockerfile(p), c.want);
  }
}

// The two long steps: their line shape (each line but the last continues, continuation lines
// start with two blanks), length and addresses.
TEST(Recipes, LongStepsAreOneInstructionEach) {
  struct Step {
    std::string text;
    std::size_t lines;
    std::string mustHold;
  };
  // The line counts belong to the builders' present texts and change with them. The braced list
  // lives as long as the loop, so the reference s stays valid.
  for (const auto& s : {Step{buildLegacyYayInstallStep(), 22, "https://aur.archlinux.org/yay-bin.git yay-bin"},
                        Step{buildPelgrinInstallStep(), 19, "/pelgrin-cli/latest-version.json"}}) {
    // Stops here on an empty text, because back() on an empty string is undefined.
    ASSERT_FALSE(s.text.empty());
    EXPECT_EQ(s.text.back(), '\n');
    std::vector<std::string> lines;
    std::size_t i = 0;
    while (i < s.text.size()) {
      auto nl = s.text.find('\n', i);
      // The newline itself is left out: "a\nb\n" gives "a" and "b", and i then equals the size, so
      // no empty third line is added.
      lines.push_back(s.text.substr(i, nl - i));
      i = nl + 1;
    }
    ASSERT_EQ(lines.size(), s.lines) << s.text;
    // The whole step runs in one shell, so set -e at its head makes a failing plain command end
    // the step with an error.
    EXPECT_TRUE(lines[0].starts_with("RUN set -eux;"));
    for (std::size_t k = 0; k < lines.size(); ++k) {
      if (k > 0) { EXPECT_TRUE(lines[k].starts_with("  ")) << lines[k]; }
      // Comparing two booleans checks both directions. With 22 lines, k = 0 to 20 must end in a
      // backslash and k = 21 must not: a missing one would cut the instruction in two, an extra
      // one would pull the next instruction into it.
      EXPECT_EQ(lines[k].ends_with(" \\"), k + 1 < lines.size()) << lines[k];
    }
    EXPECT_NE(s.text.find(s.mustHold), std::string::npos);
  }
}

TEST(Recipes, ImageDistribution) {
  struct Case {
    const char* image;
    const char* distro;
    const char* version;
  };
  // The rules behind the rows: a missing or empty tag means bookworm for debian, while archlinux
  // has no version even when tagged latest. The colon in reg.example.com:5000 belongs to the port
  // and is not read as a tag. A prefix counts as a registry if it has a dot or is localhost, so
  // myreg/debian is not recognised and gives two empty strings, as ubuntu does.
  for (const auto& c : {Case{"debian", "debian", "bookworm"}, Case{"debian:", "debian", "bookworm"},
                        Case{"registry-1.docker.io/library/debian:sid", "debian", "sid"},
                        Case{"reg.example.com:5000/archlinux", "archlinux", ""},
                        Case{"localhost/archlinux:latest", "archlinux", ""}, Case{"myreg/debian", "", ""},
                        Case{"ubuntu:24.04", "", ""}}) {
    auto [d, v] = resolveLegacyImageDistro(c.image);
    EXPECT_EQ(d, c.distro) << c.image;
    EXPECT_EQ(v, c.version) << c.image;
  }
}

}  // namespace
}  // namespace qx::admin
