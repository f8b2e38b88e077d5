// Crash-safe whole-file replacement: a reader of the path sees the old file or the new one,
// never a torn one. The caller words the failure, so each program keeps its own texts.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace qx {

struct atomic_write_options {
  mode_t mode = 0644;    // set exactly on the new file; the umask does not apply
  bool durable = true;   // fsync the file before the rename and its directory after it
  // The temporary file, beside the target: temp_prefix + six random characters + temp_suffix.
  // An empty prefix means "." + the target's name + ".tmp-".
  std::string temp_prefix;
  std::string temp_suffix;
};

struct atomic_write_failure {
  std::string_view step;  // "open", "chmod", "write", "sync", "close" or "rename"
  int err = 0;            // errno of the failing call
  std::string temp_path;  // the temporary file; for "open" its pattern with "XXXXXX"
};

// Writes data to a temporary file in path's directory and renames it over path. On failure the
// temporary file is removed and the failing step is returned; nothing is thrown.
std::optional<atomic_write_failure> write_file_atomic(const std::string& path, std::string_view data,
                                                      const atomic_write_options& options = {});

}  // namespace qx
