/*
 * Turns the payload of a build request into the text of a Dockerfile; nothing is run here, the
 * functions only assemble strings. The payload is first read into one options struct, then a base
 * image is settled, and the distribution is read back from that image reference to choose the
 * Debian recipe, the Arch recipe or a bare FROM line. Both recipes share the helpers for joining
 * lines, enabling the locale and adding tools. The order of the emitted instructions matters,
 * since later ones use the mirrors, packages and keys that earlier ones set up. Unusable input
 * throws qx::Error before any text is returned.
 */
#include "builds/build_recipes.h"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>
#include <qx/error.hpp>
#include <qx/text.hpp>

namespace qx::admin {

namespace {

bool payloadTrue(const payloadMap& payload, std::string_view key) { return payloadSwitch(payload, key).value_or(false); }

std::string joinWords(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// Looks only at what is already in the list and keeps the order of the rest; bulk inserts made
// later are not checked.
void addOnce(std::vector<std::string>& list, const std::string& item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

// One instruction from its lines: every line but the last ends with " \".
std::string instruction(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    out += lines[i];
    // {"RUN a", "  && b"} becomes "RUN a \", newline, "  && b", newline. The shell receives the
    // joined lines as one, so each line has to bring its own "&&" or ";".
    out += i + 1 < lines.size() ? " \\\n" : "\n";
  }
  return out;
}

// The match is exact and case-sensitive after trimming: "ja_JP.UTF-8" brings in the CJK font
// package, "ja_JP.utf8" does not.
bool isCJKLocale(std::string_view locale) {
  auto l = qx::trim_space(locale);
  return l == "zh_CN.UTF-8" || l == "zh_TW.UTF-8" || l == "ja_JP.UTF-8" || l == "ko_KR.UTF-8";
}

std::string escapeDots(std::string_view locale) {
  std::string out;
  for (char c : locale) {
    if (c == '.') out += '\\';
    out += c;
  }
  return out;
}

std::string replaceFirst(std::string text, std::string_view from, std::string_view to) {
  auto at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// For en_US.UTF-8 this gives s/^# *en_US\.UTF-8/en_US.UTF-8/, which uncomments that entry. Only
// the pattern side needs the dot escaped. There is no newline at the end because callers pass the
// text to instruction() as its first line.
std::string localeSed(const legacyDockerfileOptions& opts) {
  return "RUN sed -i 's/^# *" + escapeDots(opts.Locale) + "/" + opts.Locale + "/' /etc/locale.gen";
}

// Instructions 7 to 11 of the Debian recipe (13 to 17 of the Arch one).
std::string toolSteps(const legacyDockerfileOptions& opts) {
  std::string out;
  // The file lies in /etc/profile.d, so login shells pick it up; the later build steps do not.
  // "direct" lets Go fetch from the source when the proxy lacks a module.
  if (opts.MirrorGolang) {
    out += "RUN echo 'GOPROXY=" + std::string(legacyGolangProxyURL) + ",direct' > /etc/profile.d/golang.sh\n";
  }
  // Comes before the npm installs below so that they already use the mirror. The test for npm
  // turns the step into a no-op on an image without it, as this switch alone adds no npm package.
  if (opts.MirrorNPM) {
    out += "RUN if command -v npm >/dev/null 2>&1; then npm config set registry " +
           std::string(legacyNPMRegistryMirrorURL) + "; fi\n";
  }
  // "|| true" keeps a failed install from failing the whole image build; the same holds for the
  // next step.
  if (opts.PackageCodex) out += "RUN if command -v npm >/dev/null 2>&1; then npm install -g @openai/codex || true; fi\n";
  if (opts.PackageClaude) {
    out += "RUN if command -v npm >/dev/null 2>&1; then npm install -g @anthropic-ai/claude-code || true; fi\n";
  }
  if (opts.PackagePelgrin) out += buildPelgrinInstallStep();
  return out;
}

// Whatever is not "tuna" gets the USTC mirror, an empty choice included. The two Arch helpers
// below follow the same rule.
std::string_view debianMirror(const legacyDockerfileOptions& o) {
  return o.PackageMirror == "tuna" ? legacyDebianMirrorTUNA : legacyDebianMirrorUSTC;
}
std::string_view archMirror(const legacyDockerfileOptions& o) {
  return o.PackageMirror == "tuna" ? legacyArchMirrorTUNA : legacyArchMirrorUSTC;
}
std::string_view archLinuxCNMirror(const legacyDockerfileOptions& o) {
  return o.PackageMirror == "tuna" ? legacyArchLinuxCNMirrorTUNA : legacyArchLinuxCNMirrorUSTC;
}

}  // namespace

legacyDockerfileOptions legacyDockerfileOptionsFromPayload(const payloadMap& payload) {
  legacyDockerfileOptions o;
  o.ImageName = payloadText(payload, "image_name");
  o.ImageRegistry = payloadText(payload, "image_registry");
  o.PackageMirror = qx::to_lower_ascii(payloadText(payload, "package_mirror"));
  o.Locale = payloadText(payload, "locale");
  // The locale is written into the sed expression and the ENV line of both recipes, so it must not
  // stay empty.
  if (o.Locale.empty()) o.Locale = "en_US.UTF-8";
  o.MirrorNPM = payloadTrue(payload, "mirror_npm");
  o.MirrorGolang = payloadTrue(payload, "mirror_golang");
  o.MirrorPackages = payloadTrue(payload, "mirror_packages");
  o.PackageBase = payloadTrue(payload, "package_base");
  o.PackageGolang = payloadTrue(payload, "package_golang");
  o.PackageCodex = payloadTrue(payload, "package_codex");
  o.PackageClaude = payloadTrue(payload, "package_claude");
  o.PackageNPM = payloadTrue(payload, "package_npm");
  o.PackageCLI = payloadTrue(payload, "package_cli");
  o.PackagePelgrin = payloadTrue(payload, "package_pelgrin");
  o.PackageYay = payloadTrue(payload, "package_yay");
  o.PackageKDE = payloadTrue(payload, "package_kde");
  o.PackageXFCE = payloadTrue(payload, "package_xfce");
  // Checked after lower-casing, so "TUNA" passes. An empty value is no error and is settled next.
  if (!o.PackageMirror.empty() && o.PackageMirror != "ustc" && o.PackageMirror != "tuna") {
    throw qx::Error("invalid package mirror");
  }
  // A mirror named without mirror_packages is kept here but has no effect, because the recipes
  // test MirrorPackages before they write any mirror.
  if (o.PackageMirror.empty() && o.MirrorPackages) o.PackageMirror = "ustc";
  return o;
}

// Only the part before the first slash can be a registry, and it must hold a dot or a colon or be
// "localhost". "host:5000/app" has one; "library/debian" has none, and neither has
// "debian:trixie", whose colon belongs to the tag.
bool hasLegacyRegistryPrefix(std::string_view imageName) {
  auto name = qx::trim_space(imageName);
  auto slash = name.find('/');
  if (slash == std::string_view::npos) return false;
  auto first = name.substr(0, slash);
  return first.find_first_of(".:") != std::string_view::npos || first == "localhost";
}

// A registry already in the image name wins over the separate setting. "debian:trixie" with
// "host:5000" gives "host:5000/debian:trixie".
std::string buildLegacyImageRef(std::string_view imageName, std::string_view registry) {
  auto reg = qx::trim_space(registry);
  if (hasLegacyRegistryPrefix(imageName) || reg.empty()) return std::string(imageName);
  return std::string(reg) + "/" + std::string(imageName);
}

// Strips the reference from the left, so the order of the steps counts:
// "host:5000/library/debian:trixie" loses the host, then "library/", and yields {"debian",
// "trixie"}. "me/debian:trixie" keeps its owner part and yields two empty strings, meaning an
// unknown distribution.
std::pair<std::string, std::string> resolveLegacyImageDistro(std::string_view imageName) {
  std::string name(qx::trim_space(imageName));
  auto dropPrefix = [&](std::string_view prefix) {
    if (name.starts_with(prefix)) name.erase(0, prefix.size());
  };
  dropPrefix(std::string(legacyDefaultRegistryHost) + "/");
  dropPrefix(std::string(legacyDefaultRegistryFullHost) + "/");
  if (auto slash = name.find('/'); slash != std::string::npos && slash > 0) {
    // This view points into name, so it must not be used after the erase.
    std::string_view first(name.data(), slash);
    if (first.find_first_of(".:") != std::string_view::npos || first == "localhost") name.erase(0, slash + 1);
  }
  dropPrefix("library/");
  if (name.starts_with("debian:")) {
    // The whole tag is taken as the version; "debian:" with nothing behind it falls back to
    // bookworm, as plain "debian" does.
    std::string version = name.substr(name.find(':') + 1);
    return {"debian", version.empty() ? "bookworm" : version};
  }
  if (name == "debian") return {"debian", "bookworm"};
  if (name.starts_with("archlinux:") || name == "archlinux") return {"archlinux", ""};
  return {"", ""};
}

// An explicit image name takes precedence over the distro field, and the registry setting applies
// only to that case. With neither a name nor a known distro there is nothing to build from, so it
// throws.
std::string resolveLegacyBaseImage(const payloadMap& payload, const legacyDockerfileOptions& opts) {
  if (!opts.ImageName.empty()) return buildLegacyImageRef(opts.ImageName, opts.ImageRegistry);
  std::string distro = qx::to_lower_ascii(payloadText(payload, "distro"));
  if (distro == "debian") {
    std::string version = payloadText(payload, "debian_version");
    return "library/debian:" + (version.empty() ? std::string("bookworm") : version);
  }
  if (distro == "archlinux") return "library/archlinux:latest";
  throw qx::Error("image_name is required");
}

std::string buildLegacyDebianDockerfile(const legacyDockerfileOptions& opts, std::string_view baseImage) {
  std::vector<std::string> pkgs = {"systemd", "systemd-sysv", "systemd-resolved", "dbus",
                                   "dbus-user-session", "sudo", "ca-certificates", "locales",
                                   "less", "bash-completion", "iproute2", "iputils-ping"};
  if (opts.PackageBase) pkgs.push_back("build-essential");
  // The pelgrin-cli step downloads with curl, which the base list lacks.
  if (opts.PackagePelgrin) addOnce(pkgs, "curl");
  if (opts.PackageGolang) pkgs.push_back("golang");
  // Both command-line tools are installed through npm, so either one pulls in nodejs and npm even
  // when package_npm is off.
  if (opts.PackageNPM || opts.PackageCodex || opts.PackageClaude) pkgs.insert(pkgs.end(), {"nodejs", "npm"});
  if (opts.PackageCLI) pkgs.insert(pkgs.end(), {"jq", "ripgrep", "rsync", "git", "curl", "wget", "vim"});
  if (opts.PackageKDE || opts.PackageXFCE) pkgs.push_back("xorg");
  if (opts.PackageKDE) pkgs.insert(pkgs.end(), {"kde-plasma-desktop", "sddm"});
  if (opts.PackageXFCE) pkgs.insert(pkgs.end(), {"xfce4", "lightdm", "lightdm-gtk-greeter"});
  if (isCJKLocale(opts.Locale)) pkgs.push_back("fonts-noto-cjk");

  std::string out = "FROM " + std::string(baseImage) + "\n";
  if (opts.MirrorPackages) {
    std::string suite = resolveLegacyImageDistro(baseImage).second;
    if (suite.empty()) suite = "bookworm";
    // Plain http lets apt work on an image without CA certificates, which arrive only with the
    // install step below.
    std::string url = replaceFirst(std::string(debianMirror(opts)), "https://", "http://");
    std::string security = replaceFirst(url, "/debian/", "/debian-security/");
    // Drops the image's own source file so that it is not read beside the new list, then writes
    // three entries. printf repeats its format for each argument, giving one line apiece; for
    // bookworm the suites are bookworm, bookworm-updates and bookworm-security.
    out += instruction({"RUN rm -f /etc/apt/sources.list.d/debian.sources", "  && printf '%s\\n'",
                        "  'deb " + url + " " + suite + " main contrib non-free non-free-firmware'",
                        "  'deb " + url + " " + suite + "-updates main contrib non-free non-free-firmware'",
                        "  'deb " + security + " " + suite + "-security main contrib non-free non-free-firmware'",
                        "  > /etc/apt/sources.list"});
  }
  out += "ENV DEBIAN_FRONTEND=noninteractive\n";
  // Update, install and clean-up share one RUN: a cached layer cannot pair an old package index
  // with a new package list, and the removed files never enter a layer.
  out += instruction({"RUN apt-get update -y", "  && apt-get install -y --no-install-recommends " + joinWords(pkgs),
                      "  && apt-get clean", "  && rm -rf /var/lib/apt/lists/*"});
  // Needs the locales package from the step above. LANG and LC_ALL are set only afterwards, when
  // the locale exists.
  out += instruction({localeSed(opts), "  && locale-gen", "  && update-locale LANG=" + opts.Locale});
  out += "ENV LANG=" + opts.Locale + " LC_ALL=" + opts.Locale + "\n";
  out += toolSteps(opts);
  return out;
}

std::string buildLegacyArchDockerfile(const legacyDockerfileOptions& opts, std::string_view baseImage) {
  std::vector<std::string> pkgs = {"systemd", "sudo", "ca-certificates", "dbus", "bash-completion"};
  if (opts.PackageBase) pkgs.push_back("base-devel");
  if (opts.PackagePelgrin) addOnce(pkgs, "curl");
  if (opts.PackageYay) addOnce(pkgs, "git");
  if (opts.PackageGolang) pkgs.push_back("go");
  if (opts.PackageNPM || opts.PackageCodex || opts.PackageClaude) pkgs.insert(pkgs.end(), {"nodejs", "npm"});
  if (opts.PackageCLI) pkgs.insert(pkgs.end(), {"jq", "ripgrep", "git", "curl", "wget", "vim"});
  if (opts.PackageKDE || opts.PackageXFCE) pkgs.push_back("xorg-server");
  if (opts.PackageKDE) pkgs.insert(pkgs.end(), {"plasma", "sddm", "plasma-x11-session"});
  if (opts.PackageXFCE) pkgs.insert(pkgs.end(), {"xfce4", "lightdm", "lightdm-gtk-greeter"});
  if (isCJKLocale(opts.Locale)) pkgs.push_back("noto-fonts-cjk");

  std::string out = "FROM " + std::string(baseImage) + "\n";
  if (opts.MirrorPackages) {
    // The single quotes keep the shell from expanding $repo and $arch, which pacman fills in
    // itself. The mirror text is joined without a separator, so it has to end in a slash.
    out += "RUN printf '%s\\n' 'Server = " + std::string(archMirror(opts)) +
           "$repo/os/$arch' > /etc/pacman.d/mirrorlist\n";
  }
  // Replaces pacman.conf as a whole; the repository sections that follow are appended and must
  // therefore come after it.
  out += "RUN printf '%s\\n' '[options]' 'SigLevel = Required DatabaseOptional' 'LocalFileSigLevel = Optional' "
         "'Architecture = auto' > /etc/pacman.conf\n";
  out += "RUN printf '%s\\n' '[core]' 'Include = /etc/pacman.d/mirrorlist' '[extra]' "
         "'Include = /etc/pacman.d/mirrorlist' >> /etc/pacman.conf\n";
  // Appended last, so the official repositories win when a package is in both.
  if (opts.MirrorPackages) {
    out += "RUN printf '%s\\n' '[archlinuxcn]' 'Server = " + std::string(archLinuxCNMirror(opts)) +
           "$arch' >> /etc/pacman.conf\n";
  }
  out += "RUN pacman -Syu --noconfirm --needed " + joinWords(pkgs) + "\n";
  // Must precede the yay step: signatures are required, so packages from archlinuxcn install only
  // once its keys are trusted.
  if (opts.MirrorPackages) out += buildLegacyArchLinuxCNSetupStep(archLinuxCNMirror(opts));
  if (opts.PackageYay) out += buildLegacyYayInstallStep();
  // Without --needed pacman reinstalls glibc even when it is current, which restores locale
  // sources a slimmed image may lack; locale-gen below reads them.
  out += "RUN pacman -S --noconfirm glibc\n";
  // Empties the keyring, so it has to follow the last pacman call; with required signatures a
  // later install would fail until the keyring is set up again.
  out += "RUN rm -rf /etc/pacman.d/gnupg && install -d -m 700 /etc/pacman.d/gnupg\n";
  out += instruction(
      {localeSed(opts), "  && locale-gen", "  && printf '%s\\n' 'LANG=" + opts.Locale + "' > /etc/locale.conf"});
  out += "ENV LANG=" + opts.Locale + " LC_ALL=" + opts.Locale + "\n";
  out += toolSteps(opts);
  return out;
}

// The mirror argument is ignored: the caller must already have put the archlinuxcn section into
// pacman.conf. The keyring is rebuilt from nothing, and the master key is signed locally before
// the keyring package is installed, since that package's own signature has to be accepted first.
std::string buildLegacyArchLinuxCNSetupStep(std::string_view) {
  return instruction({"RUN rm -rf /etc/pacman.d/gnupg", "  && install -d -m 700 /etc/pacman.d/gnupg",
                      "  && pacman-key --init", "  && pacman-key --populate archlinux",
                      "  && pacman-key --lsign-key '" + std::string(legacyArchLinuxCNMasterKey) + "'",
                      "  && pacman -Sy --noconfirm archlinuxcn-keyring"});
}

// Tries the package first, then a build of yay-bin. The installs and the build are run as "if"
// conditions, which "set -e" does not act on, so their failure prints a message and the image
// build goes on without yay. The build runs as nobody in a directory it owns because makepkg
// refuses to run as root.
std::string buildLegacyYayInstallStep() {
  const std::string repo(legacyYayBinRepoURL);
  return instruction({
      "RUN set -eux;",
      "  if pacman -S --noconfirm --needed yay; then",
      "  echo 'installed yay with pacman';",
      "  else",
      "  echo 'pacman could not install yay, trying yay-bin build' >&2;",
      "  if ! pacman -S --noconfirm --needed base-devel git; then",
      "  echo 'skip installing yay: failed to install yay-bin build dependencies' >&2;",
      "  else",
      "  tmp_dir=\"$(mktemp -d)\";",
      "  chown nobody:nobody \"$tmp_dir\";",
      "  if runuser -u nobody -- env HOME=\"$tmp_dir\" bash -lec 'cd \"$HOME\"; git clone --depth 1 " + repo +
          " yay-bin; cd yay-bin; makepkg -f --noconfirm'; then",
      "  if pacman -U --noconfirm --needed \"$tmp_dir\"/yay-bin/*.pkg.tar.zst; then",
      "  echo 'installed yay via yay-bin';",
      "  else",
      "  echo 'skip installing yay: failed to install built yay-bin package' >&2;",
      "  fi;",
      "  else",
      "  echo 'skip installing yay: yay-bin build failed' >&2;",
      "  fi;",
      "  rm -rf \"$tmp_dir\";",
      "  fi;",
      "  fi",
  });
}

// Unlike the yay step, a failure here stops the image build: an unknown architecture, a missing
// version, name or checksum, or a download that does not match its sha256.
std::string buildPelgrinInstallStep() {
  const std::string base(pelgrinDownloadBaseURL);
  // Whitespace is removed from the metadata so that the sed patterns can match it as one line;
  // "name" must be the first field of the architecture's object, while "sha256" may stand anywhere
  // in it. A failed metadata download is hidden by the pipe, but it leaves version empty and is
  // caught by "test -n".
  return instruction({
      "RUN set -eux;",
      "  arch=\"$(uname -m)\";",
      "  case \"$arch\" in",
      "  x86_64) key=linux-amd64 ;;",
      "  aarch64|arm64) key=linux-arm64 ;;",
      "  riscv64) key=linux-riscv64 ;;",
      "  *) echo \"unsupported pelgrin-cli architecture: $arch\" >&2; exit 1 ;;",
      "  esac;",
      "  meta=\"$(curl -fsSL " + base + "/pelgrin-cli/latest-version.json | tr -d '[:space:]')\";",
      "  version=\"$(printf '%s' \"$meta\" | sed -n 's/.*\"version\":\"\\([^\"]*\\)\".*/\\1/p')\";",
      "  name=\"$(printf '%s' \"$meta\" | sed -n \"s/.*\\\"$key\\\":{\\\"name\\\":\\\"\\([^\\\"]*\\)\\\".*/\\1/p\")\";",
      "  sha256=\"$(printf '%s' \"$meta\" | sed -n \"s/.*\\\"$key\\\":{[^}]*\\\"sha256\\\":\\\"\\([0-9a-fA-F]*\\)\\\".*/\\1/p\")\";",
      "  test -n \"$version\";",
      "  test -n \"$name\";",
      "  test -n \"$sha256\";",
      "  curl -fsSL \"" + base + "/pelgrin-cli/$version/$name\" -o /tmp/pelgrin-cli;",
      "  echo \"$sha256  /tmp/pelgrin-cli\" | sha256sum -c -;",
      "  install -m 0755 /tmp/pelgrin-cli /usr/local/bin/pelgrin-cli;",
      "  rm -f /tmp/pelgrin-cli",
  });
}

// The distribution comes from the resolved image, not from the payload's distro field: image_name
// "debian:trixie" gets the Debian recipe whatever distro says.
std::string buildLegacyDockerfile(const payloadMap& payload) {
  legacyDockerfileOptions opts = legacyDockerfileOptionsFromPayload(payload);
  std::string base = resolveLegacyBaseImage(payload, opts);
  auto distro = resolveLegacyImageDistro(base).first;
  if (distro == "debian") return buildLegacyDebianDockerfile(opts, base);
  if (distro == "archlinux") return buildLegacyArchDockerfile(opts, base);
  // For other images the package, mirror and locale options are dropped, though an invalid mirror
  // name has already thrown above.
  return "FROM " + base + "\n";
}

}  // namespace qx::admin
