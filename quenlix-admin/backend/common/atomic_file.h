// Whole-file reads and crash-safe whole-file replacement for the JSON files that several tasks and
// processes rewrite (instance states, build sessions): a reader never sees a torn file.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace qx::admin {

// Writes data to a temporary file in the directory of path, sets mode exactly (no umask),
// optionally fsyncs file and directory, then renames it over path. Throws qx::Error with texts
// like "open /x/y.json: permission denied"; the temporary file is removed on failure.
void writeFileAtomic(const std::string& path, std::string_view data, mode_t mode, bool durable);

// The whole file, or nullopt when it does not exist. Throws qx::Error on any other failure.
std::optional<std::string> readWholeFile(const std::string& path);

// mkdir -p with mode (mode applied explicitly to the directories it creates). Throws qx::Error.
void makeDirs(const std::string& path, mode_t mode);

// Removes a file; a missing file is no error. Throws qx::Error otherwise.
void removeFileIfExists(const std::string& path);

}  // namespace qx::admin
