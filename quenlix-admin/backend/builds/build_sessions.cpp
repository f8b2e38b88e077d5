/*
 * Keeps a streamed create as a JSON record on disk and turns such records into list rows. A create
 * payload becomes a buildSessionState, which is normalised and saved; later calls load the record,
 * change it and write it back whole. The store's mutex covers that full load, change and save, so
 * a log chunk and a status change cannot overwrite each other. The mutex is not recursive, so code
 * that already holds it must go through files_ and not through the store's public methods. Output
 * for a name without a record is dropped, so start or save has to come before append.
 */
#include "builds/build_sessions.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include <re2/re2.h>

#include <nlohmann/json.hpp>
#include <qx/error.hpp>
#include <qx/text.hpp>
#include <qx/timefmt.hpp>

#include "common/atomic_file.h"
#include "common/patterns.h"

namespace qx::admin {

namespace {

std::string trimmed(std::string_view s) { return std::string(qx::trim_space(s)); }
std::string nowRFC3339() { return qx::format_rfc3339(std::chrono::system_clock::now()); }

}  // namespace

// Trims in place, then fills defaults, in that order, so a status of only blanks also becomes
// "building". The log and the two timestamps are not trimmed. Running it again on its own result
// changes nothing, so callers may normalise a record more than once.
void normalizeBuildSession(buildSessionState& s) {
  for (std::string* f : {&s.Name, &s.Status, &s.RootfsPath, &s.ContextPath, &s.SecurityLevel, &s.BuildHint,
                         &s.BuildSource, &s.BuildMode, &s.ImageName, &s.Distro, &s.DistroVersion, &s.Username,
                         &s.NetworkMode, &s.NetworkIP, &s.NetworkParent, &s.NetworkGateway, &s.NetworkDNS}) {
    *f = trimmed(*f);
  }
  if (s.Status.empty()) s.Status = "building";
  if (s.BuildMode.empty()) s.BuildMode = "new";
  if (s.CreatedAt.empty()) s.CreatedAt = nowRFC3339();
  // Comes after the CreatedAt default, so a new record starts with two equal timestamps.
  if (s.UpdatedAt.empty()) s.UpdatedAt = s.CreatedAt;
}

// Derives progress from one chunk of output alone. A number caught by buildStepPattern counts as
// quarters: step 3 sets 75 and "Step 3 of 4", and from step 4 on the value is held at 100. Step 0
// or an unreadable number falls through to the checks below.
void updateBuildProgress(buildSessionState& s, std::string_view chunk) {
  std::string digits;
  if (RE2::PartialMatch(re2::StringPiece(chunk.data(), chunk.size()), buildStepPattern, &digits)) {
    // A number too large for an integer counts as no step.
    auto step = qx::parse_int(digits);
    if (step && *step > 0) {
      s.BuildProgress = *step >= 4 ? 100 : *step * 25;
      s.BuildHint = "Step " + std::to_string(*step) + " of 4";
      return;
    }
  }
  if (chunk.find("Bundle created") != std::string_view::npos) {
    s.BuildProgress = 100;
    s.BuildHint = "Complete";
    return;
  }
  // Output without a known mark lifts progress from 0 to 10, to show that the build has begun.
  // Once progress is above 0, such output leaves both value and hint alone.
  if (s.BuildProgress == 0) {
    s.BuildProgress = 10;
    s.BuildHint = s.BuildMode == "clone" ? "Cloning..." : "Building...";
  }
}

// Builds the first record of a create without touching the disk. The name is checked before
// anything else is read, because it later selects the session's file. The mode is not taken from
// the payload: a non-empty clone_from makes it "clone", otherwise it is "new".
buildSessionState buildSessionFromCreatePayload(const payloadMap& p) {
  std::string name = payloadText(p, "name");
  if (!validInstanceName(name)) throw qx::Error("invalid instance name");
  buildSessionState s;
  s.Name = name;
  s.Status = "building";
  s.Active = true;
  s.RootfsPath = payloadText(p, "rootfs_path");
  s.ContextPath = payloadText(p, "context_path");
  s.SecurityLevel = payloadText(p, "security_level");
  s.ImageName = payloadText(p, "image_name");
  s.Distro = payloadText(p, "distro");
  s.Username = payloadText(p, "username");
  s.NetworkMode = payloadText(p, "network_mode");
  s.NetworkIP = payloadText(p, "network_ip");
  s.NetworkParent = payloadText(p, "network_parent");
  s.NetworkGateway = payloadText(p, "network_gateway");
  s.NetworkDNS = payloadText(p, "network_dns");
  // The payload key differs from the stored one: debian_version comes in, distro_version is
  // written to the file and the list row.
  s.DistroVersion = payloadText(p, "debian_version");
  s.MountDev = payloadSwitch(p, "mount_dev").value_or(false);
  s.AllowDiskDevice = payloadSwitch(p, "allow_disk_device").value_or(false);
  s.MountDocument = payloadSwitch(p, "mount_document").value_or(false);
  s.MountDocumentReadOnly = payloadSwitch(p, "mount_document_readonly").value_or(false);
  s.VostrelEnabled = payloadSwitch(p, "vostrel_enabled").value_or(false);
  s.MountClientFS = payloadSwitch(p, "mount_clientfs").value_or(false);
  s.AutoStart = payloadSwitch(p, "auto_start").value_or(false);
  // The one switch that is on when the payload does not mention it.
  s.EnableSSH = payloadSwitch(p, "enable_ssh").value_or(true);
  s.SSHPort = payloadNumber(p, "ssh_port").value_or(0);
  s.BuildSource = payloadText(p, "clone_from");
  s.BuildMode = s.BuildSource.empty() ? "new" : "clone";
  s.BuildHint = s.BuildMode == "clone" ? "Cloning..." : "Building...";
  normalizeBuildSession(s);
  return s;
}

// Leaves out empty texts, false flags and zero numbers, which equal the member defaults, so
// decoding gives the same record back. Name, status and enable_ssh are written whatever their
// value; an explicit false for SSH therefore stays visible in the file.
qx::Json buildSessionState::toJSON() const {
  qx::Json o = qx::Json::object();
  auto str = [&](const char* k, const std::string& v) {
    if (!v.empty()) o[k] = v;
  };
  auto flag = [&](const char* k, bool v) {
    if (v) o[k] = true;
  };
  auto num = [&](const char* k, std::int64_t v) {
    if (v != 0) o[k] = v;
  };
  o["name"] = Name;
  o["status"] = Status;
  flag("active", Active);
  str("rootfs_path", RootfsPath);
  str("context_path", ContextPath);
  str("security_level", SecurityLevel);
  str("build_hint", BuildHint);
  num("build_progress", BuildProgress);
  str("build_source", BuildSource);
  str("build_mode", BuildMode);
  str("image_name", ImageName);
  str("distro", Distro);
  str("distro_version", DistroVersion);
  str("username", Username);
  str("network_mode", NetworkMode);
  str("network_ip", NetworkIP);
  str("network_parent", NetworkParent);
  str("network_gateway", NetworkGateway);
  str("network_dns", NetworkDNS);
  o["enable_ssh"] = EnableSSH;
  num("ssh_port", SSHPort);
  flag("mount_dev", MountDev);
  flag("allow_disk_device", AllowDiskDevice);
  flag("mount_document", MountDocument);
  flag("mount_document_readonly", MountDocumentReadOnly);
  flag("vostrel_enabled", VostrelEnabled);
  flag("mount_clientfs", MountClientFS);
  flag("auto_start", AutoStart);
  str("created_at", CreatedAt);
  str("updated_at", UpdatedAt);
  str("log", Log);
  return o;
}

std::string encodeBuildSessionFile(const buildSessionState& s) {
  return qx::json_indent_nonl(s.toJSON(), qx::HtmlEscape::escape);
}

// Reverses toJSON, so a new member needs its key in both places, spelled the same. Unknown keys
// are ignored, while text that is not valid JSON throws. The result is not normalised here; the
// store hands normalizeBuildSession to files_ separately.
buildSessionState decodeBuildSessionFile(std::string_view bytes) {
  qx::Json doc = qx::parse_json_strict(bytes);
  buildSessionState s;
  qx::JsonFields f;
  f.add("name", s.Name)
      .add("status", s.Status)
      .add("active", s.Active)
      .add("rootfs_path", s.RootfsPath)
      .add("context_path", s.ContextPath)
      .add("security_level", s.SecurityLevel)
      .add("build_hint", s.BuildHint)
      .add("build_progress", s.BuildProgress)
      .add("build_source", s.BuildSource)
      .add("build_mode", s.BuildMode)
      .add("image_name", s.ImageName)
      .add("distro", s.Distro)
      .add("distro_version", s.DistroVersion)
      .add("username", s.Username)
      .add("network_mode", s.NetworkMode)
      .add("network_ip", s.NetworkIP)
      .add("network_parent", s.NetworkParent)
      .add("network_gateway", s.NetworkGateway)
      .add("network_dns", s.NetworkDNS)
      .add("enable_ssh", s.EnableSSH)
      .add("ssh_port", s.SSHPort)
      .add("mount_dev", s.MountDev)
      .add("allow_disk_device", s.AllowDiskDevice)
      .add("mount_document", s.MountDocument)
      .add("mount_document_readonly", s.MountDocumentReadOnly)
      .add("vostrel_enabled", s.VostrelEnabled)
      .add("mount_clientfs", s.MountClientFS)
      .add("auto_start", s.AutoStart)
      .add("created_at", s.CreatedAt)
      .add("updated_at", s.UpdatedAt)
      .add("log", s.Log);
  f.decode(doc, qx::Unknown::ignore);
  return s;
}

// Makes a row with a fixed set of keys: unlike toJSON it keeps empty and zero values. The log is
// left out, and the active flag appears as build_active.
payloadMap buildSessionState::toListMap() const {
  payloadMap m = payloadMap::object();
  m["name"] = Name;
  m["rootfs_path"] = RootfsPath;
  m["context_path"] = ContextPath;
  m["security_level"] = SecurityLevel;
  m["image_name"] = ImageName;
  m["distro"] = Distro;
  m["distro_version"] = DistroVersion;
  m["username"] = Username;
  m["network_mode"] = NetworkMode;
  m["network_ip"] = NetworkIP;
  m["network_parent"] = NetworkParent;
  m["network_gateway"] = NetworkGateway;
  m["network_dns"] = NetworkDNS;
  m["status"] = Status;
  m["created_at"] = CreatedAt;
  m["updated_at"] = UpdatedAt;
  m["build_hint"] = BuildHint;
  m["build_source"] = BuildSource;
  m["build_mode"] = BuildMode;
  m["enable_ssh"] = EnableSSH;
  m["mount_dev"] = MountDev;
  m["allow_disk_device"] = AllowDiskDevice;
  m["mount_document"] = MountDocument;
  m["mount_document_readonly"] = MountDocumentReadOnly;
  m["vostrel_enabled"] = VostrelEnabled;
  m["mount_clientfs"] = MountClientFS;
  m["auto_start"] = AutoStart;
  m["ssh_port"] = SSHPort;
  m["build_progress"] = BuildProgress;
  m["build_active"] = Active;
  // An unfinished create has no running instance to measure, so the runtime figures are plain
  // zeros.
  for (const char* k : {"pid", "process_count", "cpu_usage_usec", "memory_bytes", "io_read_bytes", "io_write_bytes", "uptime_sec"}) {
    m[k] = 0;
  }
  return m;
}

// ---- store ----

buildSessionStore::buildSessionStore()
    : buildSessionStore([] {
        auto d = qx::env("QUENLIX_HUX_BUILD_SESSION_DIR");
        return d.empty() ? std::string("/qorapp/var/quenlix/build-sessions") : d;
      }()) {}

// Appends rewrite the file once per output line: no fsync, the rename alone keeps readers safe.
buildSessionStore::buildSessionStore(std::string dir)
    : files_(std::move(dir), false, decodeBuildSessionFile, normalizeBuildSession, encodeBuildSessionFile) {}

// By name: file-name order would put "a-b" before "a".
std::vector<std::string> buildSessionStore::sessionNamesLocked() {
  // The caller must hold mu_; this helper does not lock.
  auto names = files_.names();
  std::sort(names.begin(), names.end());
  return names;
}

buildSessionState buildSessionStore::start(const payloadMap& payload) {
  // Runs before the lock, so an invalid name throws without a file being written.
  auto s = buildSessionFromCreatePayload(payload);
  std::lock_guard lock(mu_);
  files_.save(s);
  normalizeBuildSession(s);
  return s;
}

std::optional<buildSessionState> buildSessionStore::load(std::string_view name) {
  std::lock_guard lock(mu_);
  return files_.load(name);
}

void buildSessionStore::save(buildSessionState s) {
  std::lock_guard lock(mu_);
  files_.save(std::move(s));
}

void buildSessionStore::remove(std::string_view name) {
  std::lock_guard lock(mu_);
  files_.remove(name);
}

// Adds a chunk to the kept log and updates progress and time in the same save. A session that is
// gone, for example removed after a successful create, is not created again.
void buildSessionStore::append(std::string_view name, std::string_view chunk) {
  if (chunk.empty()) return;
  std::lock_guard lock(mu_);
  auto s = files_.load(name);
  if (!s) return;
  s->Log.append(chunk);
  // Keeps the newest bytes: a log grown to 200020 bytes loses its first 20.
  if (s->Log.size() > buildSessionLogLimit) s->Log.erase(0, s->Log.size() - buildSessionLogLimit);
  updateBuildProgress(*s, chunk);
  s->UpdatedAt = nowRFC3339();
  files_.save(std::move(*s));
}

// Ends a session as failed but keeps its file, so the log can still be read. Progress goes to 100
// because no more work follows, not because the build succeeded.
void buildSessionStore::markFailed(std::string_view name, std::string_view errorText) {
  std::lock_guard lock(mu_);
  auto s = files_.load(name);
  if (!s) return;
  s->Status = "failed";
  s->Active = false;
  s->BuildProgress = 100;
  s->BuildHint = "Build failed";
  std::string text = trimmed(errorText);
  // buildTask::fail usually has sent the same text through append already. The search avoids a
  // second copy, and the line is added only if that append failed or the text has since been cut
  // from the log.
  if (!text.empty() && s->Log.find(text) == std::string::npos) {
    if (!s->Log.empty() && s->Log.back() != '\n') s->Log.push_back('\n');
    s->Log += "ERROR: " + text + "\n";
  }
  s->UpdatedAt = nowRFC3339();
  files_.save(std::move(*s));
}

void buildSessionStore::setActive(std::string_view name, bool active) {
  std::lock_guard lock(mu_);
  auto s = files_.load(name);
  // An unchanged flag causes no write. A change here leaves UpdatedAt as it was, unlike
  // clearActiveFlags.
  if (!s || s->Active == active) return;
  s->Active = active;
  files_.save(std::move(*s));
}

// Clears the flag on records that still claim a running build. Status and log stay, so a session
// may read "building" and yet be inactive.
void buildSessionStore::clearActiveFlags() {
  std::lock_guard lock(mu_);
  for (const auto& name : sessionNamesLocked()) {
    auto s = files_.load(name);
    if (!s || !s->Active) continue;
    s->Active = false;
    s->UpdatedAt = nowRFC3339();
    files_.save(std::move(*s));
  }
}

// Works under one lock from the first name to the last row, so no session changes halfway through
// the listing. It also deletes files as it goes, so it is more than a read.
std::vector<payloadMap> buildSessionStore::listMissing(const std::set<std::string>& existing) {
  std::lock_guard lock(mu_);
  std::vector<buildSessionState> found;
  for (const auto& name : sessionNamesLocked()) {
    if (existing.count(name)) {
      // A build still running keeps its session (and log) even though the core lists the instance.
      std::optional<buildSessionState> s;
      // A record that cannot be read leaves s empty and is deleted like an inactive one, since the
      // instance itself is listed. Below, for names not in existing, a load error is passed to the
      // caller instead.
      try {
        s = files_.load(name);
      } catch (const std::exception&) {
      }
      if (s && s->Active) continue;
      std::error_code ec;
      // The error code form does not throw, so a file that cannot be deleted does not stop the
      // listing; the next call tries again.
      std::filesystem::remove(pathFor(name), ec);
      continue;
    }
    auto s = files_.load(name);
    if (s) found.push_back(std::move(*s));
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  std::vector<payloadMap> rows;
  rows.reserve(found.size());
  for (const auto& s : found) rows.push_back(s.toListMap());
  return rows;
}

}  // namespace qx::admin
