// The SSH service that the administration service sets up inside each managed instance: the four
// files written into the instance's root file system, the scripts run through exec sessions and
// their exit-marker results, and the waits for the instance's set-up units.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <qx/context.hpp>
#include <qx/runtime.hpp>

#include "instances/instance_state.h"

namespace qx::admin {

inline constexpr std::string_view managedSSHEnvPath = "etc/quenlix/hux-ssh.env";
inline constexpr std::string_view managedSSHScriptPath = "usr/local/bin/quenlix-hux-ssh-setup.sh";
inline constexpr std::string_view managedSSHUnitPath = "etc/systemd/system/quenlix-hux-ssh-setup.service";
inline constexpr std::string_view managedSSHUnitLinkPath =
    "etc/systemd/system/multi-user.target.wants/quenlix-hux-ssh-setup.service";
inline constexpr std::string_view managedSSHUnitLinkTarget = "/etc/systemd/system/quenlix-hux-ssh-setup.service";
inline constexpr std::string_view managedSSHExitMarker = "__QUENLIX_HUX_SSH_EXIT__:";
inline constexpr std::string_view managedSetupUnit = "quenlix-setup.service";
inline constexpr std::string_view managedSSHSetupUnit = "quenlix-hux-ssh-setup.service";

// The texts written into the root file system.
std::string managedSSHEnvContent(const instanceState& state);
std::string managedSSHSetupScript();
std::string managedSSHUnitContent();

// Every write below resolves paths strictly beneath the root file system (no symbolic link, ".."
// or absolute link may lead out of it; such a path is refused) and never removes through a link.
// Each throws qx::Error.
void writeManagedSSHEnv(const std::string& rootPath, const instanceState& state);
void writeManagedSSHScript(const std::string& rootPath);
void writeManagedSSHUnit(const std::string& rootPath);
void ensureManagedSSHUnitEnabled(const std::string& rootPath);
void writeManagedInstanceSSHAssets(const instanceState& state);

// Whether a regular file exists at rel beneath root (resolved as the writes resolve it).
bool managedRootfsFileExists(const std::string& rootPath, std::string_view rel);

struct managedSSHResult {
  int status = 0;
  std::string message;
};
// Throws qx::Error "ssh setup result marker is missing" / "invalid ssh setup exit code".
managedSSHResult parseManagedInstanceSSHResult(std::string_view output);

// The wrapper that runs the set-up script and prints its exit marker; the unit wait script.
std::string managedSSHLiveApplyCommand();
std::string managedUnitWaitScript(std::string_view unit);

// Writes the files and, with live apply, runs the set-up in the running instance. Throws
// qx::Error with the script's message. Does nothing while managed feature sync is off.
qx::awaitable<void> syncManagedInstanceSSH(qx::Context ctx, bool applyLive, instanceState state);

// Waits inside the instance until the unit has left its starting states. Throws qx::Error when
// the unit is still starting, has failed, or the wait got no answer.
qx::awaitable<void> waitManagedInstanceUnitCompletion(qx::Context ctx, std::string name, std::string unit,
                                                      std::chrono::seconds defaultBudget);
qx::awaitable<void> waitManagedInstanceSetupCompletion(qx::Context ctx, instanceState state);
qx::awaitable<void> waitManagedInstanceSSHServiceCompletion(qx::Context ctx, instanceState state);

}  // namespace qx::admin
