// Generated build recipes of a local root file system build: the options read from a create
// payload, the base image, and the Debian, Arch and one-line recipes.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "instances/instance_state.h"

namespace qx::admin {

struct legacyDockerfileOptions {
  std::string ImageName;
  std::string ImageRegistry;
  std::string PackageMirror;
  std::string Locale;
  bool MirrorNPM = false;
  bool MirrorGolang = false;
  bool MirrorPackages = false;
  bool PackageBase = false;
  bool PackageGolang = false;
  bool PackageCodex = false;
  bool PackageClaude = false;
  bool PackageNPM = false;
  bool PackageCLI = false;
  bool PackagePelgrin = false;
  bool PackageYay = false;
  bool PackageKDE = false;
  bool PackageXFCE = false;
};

// Fixed addresses the recipes name.
inline constexpr std::string_view legacyDebianMirrorUSTC = "https://mirrors.ustc.edu.cn/debian/";
inline constexpr std::string_view legacyDebianMirrorTUNA = "https://mirrors.tuna.tsinghua.edu.cn/debian/";
inline constexpr std::string_view legacyArchMirrorUSTC = "https://mirrors.ustc.edu.cn/archlinux/";
inline constexpr std::string_view legacyArchMirrorTUNA = "https://mirrors.tuna.tsinghua.edu.cn/archlinux/";
inline constexpr std::string_view legacyArchLinuxCNMirrorUSTC = "https://mirrors.ustc.edu.cn/archlinuxcn/";
inline constexpr std::string_view legacyArchLinuxCNMirrorTUNA = "https://mirrors.tuna.tsinghua.edu.cn/archlinuxcn/";
inline constexpr std::string_view legacyArchLinuxCNMasterKey = "farseerfc@archlinux.org";
inline constexpr std::string_view legacyGolangProxyURL = "https://goproxy.cn";
inline constexpr std::string_view legacyNPMRegistryMirrorURL = "https://registry.npmmirror.com";
inline constexpr std::string_view legacyYayBinRepoURL = "https://aur.archlinux.org/yay-bin.git";
inline constexpr std::string_view pelgrinDownloadBaseURL = "https://downloads.quenlix.net";
// Host names of the public default container registry, short and full.
inline constexpr std::string_view legacyDefaultRegistryHost = "docker.io";
inline constexpr std::string_view legacyDefaultRegistryFullHost = "registry-1.docker.io";

// Throws qx::Error "invalid package mirror".
legacyDockerfileOptions legacyDockerfileOptionsFromPayload(const payloadMap& payload);
// Throws qx::Error "image_name is required".
std::string resolveLegacyBaseImage(const payloadMap& payload, const legacyDockerfileOptions& opts);
std::string buildLegacyImageRef(std::string_view imageName, std::string_view registry);
bool hasLegacyRegistryPrefix(std::string_view imageName);
// (distribution, version): ("debian", "bookworm"), ("archlinux", ""), or two empty texts.
std::pair<std::string, std::string> resolveLegacyImageDistro(std::string_view imageName);

std::string buildLegacyDebianDockerfile(const legacyDockerfileOptions& opts, std::string_view baseImage);
std::string buildLegacyArchDockerfile(const legacyDockerfileOptions& opts, std::string_view baseImage);
std::string buildLegacyYayInstallStep();
std::string buildLegacyArchLinuxCNSetupStep(std::string_view mirror);
std::string buildPelgrinInstallStep();
// The recipe for a create payload. Throws qx::Error.
std::string buildLegacyDockerfile(const payloadMap& payload);

}  // namespace qx::admin
