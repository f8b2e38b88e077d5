// The SSH service readiness of each managed instance: the runtime file the instance list reads,
// and the probe that finds out whether an instance's sshd answers.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <qx/context.hpp>
#include <qx/runtime.hpp>

namespace qx::admin {

struct sshServiceRuntimeEntry {
  bool ready = false;
  std::int64_t detectedPort = 0;
  std::string error;
  bool operator==(const sshServiceRuntimeEntry&) const = default;
};

// The file at QUENLIX_HUX_SSH_SERVICE_RUNTIME_PATH (default
// "/qorapp/run/quenlix/ssh-service-runtime.json"). Every read-modify-write runs under one lock of
// the process, and the file is replaced atomically, so concurrent recorders never lose each
// other's entries and a reader never sees a torn file. All methods throw qx::Error.
class sshServiceRuntimeStore {
 public:
  explicit sshServiceRuntimeStore(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }

  std::map<std::string, sshServiceRuntimeEntry> load();
  void save(const std::map<std::string, sshServiceRuntimeEntry>& entries);
  void update(std::string_view name, sshServiceRuntimeEntry entry);
  void remove(std::string_view name);  // the store's `delete`

 private:
  std::map<std::string, sshServiceRuntimeEntry> loadLocked();
  void saveLocked(const std::map<std::string, sshServiceRuntimeEntry>& entries);
  std::string path_;
};

std::shared_ptr<sshServiceRuntimeStore> newSSHServiceRuntimeStore();

// The encoded file form (sorted keys, two-space indent, no final line feed).
std::string encodeSSHServiceRuntimeState(const std::map<std::string, sshServiceRuntimeEntry>& entries);

// The port named by the first "__QUENLIX_SSH_DETECTED_PORT__:" line; 0 when none or out of range.
std::int64_t parseManagedSSHDetectedPort(std::string_view output);
// The probe script for the expected port.
std::string managedSSHProbeScript(std::int64_t expectedPort);
// The entry a probe's output gives.
sshServiceRuntimeEntry managedSSHEntryFromProbeOutput(std::string_view output);

// Runs the probe in the named instance (8 s unless ctx has a deadline). Probes of one process run
// one at a time. Never throws: a failure becomes the entry's error.
qx::awaitable<sshServiceRuntimeEntry> probeManagedSSHRuntime(qx::Context ctx, std::string name,
                                                             std::int64_t expectedPort);

}  // namespace qx::admin
