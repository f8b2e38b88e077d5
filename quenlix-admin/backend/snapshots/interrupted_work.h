// Start-up's pass over what a killed service left half done in the trees' directories: removals
// moved aside, copies cut short (snapshots, switches, clones), a switch stopped between its two
// renames, metadata of snapshots that are gone. Runs before the port opens, so no operation of
// this process runs meanwhile.
#pragma once

#include <vector>

#include "instances/instance_state.h"

namespace qx::admin {

// The managed rootfs base and the directories of the states' trees; never throws (each failure
// is logged and the pass goes on).
void recoverInterruptedWork(const std::vector<instanceState>& states);

}  // namespace qx::admin
