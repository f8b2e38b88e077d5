// The directory side of the stores that keep one JSON record file per instance name (instance
// states, build sessions): paths, listing, the read that normalises and writes the normal form
// back, saving and removal. Each store keeps its own record rules, file encoding and lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <qx/error.hpp>
#include <qx/log.hpp>
#include <qx/text.hpp>

#include "common/atomic_file.h"

namespace qx::admin {

// dir + "/" + trimmed name + ".json".
std::string recordFilePath(const std::string& dir, std::string_view name);
// recordFilePath of the trimmed name, or nullopt when it is outside the instance name pattern.
std::optional<std::string> validRecordFilePath(const std::string& dir, std::string_view name);
// Throws qx::Error "invalid instance name" unless name is a valid instance name; else makes dir
// (0755) and replaces the file of name with bytes (mode 0644).
void writeRecordFile(const std::string& dir, const std::string& name, std::string_view bytes, bool durable);
// Makes dir (0755), then lists the valid instance names that have a "<name>.json" file (not a
// directory), in file-name order. Temporary and foreign files are skipped. Throws qx::Error.
std::vector<std::string> recordFileNames(const std::string& dir);

template <class Record>
class jsonRecordFiles {
 public:
  using Decode = Record (*)(std::string_view);
  using Normalize = void (*)(Record&);
  using Encode = std::string (*)(const Record&);

  // durable: fsync file and directory on every write.
  jsonRecordFiles(std::string dir, bool durable, Decode decode, Normalize normalize, Encode encode)
      : dir_(std::move(dir)), durable_(durable), decode_(decode), normalize_(normalize), encode_(encode) {}

  const std::string& dir() const { return dir_; }
  std::string pathFor(std::string_view name) const { return recordFilePath(dir_, name); }
  std::vector<std::string> names() const { return recordFileNames(dir_); }

  // Names outside the instance name pattern are never found.
  std::optional<Record> load(std::string_view name) const {
    auto path = validRecordFilePath(dir_, name);
    if (!path) return std::nullopt;
    return loadPath(*path);
  }

  // Normalises, then throws qx::Error "invalid instance name" or writes the record's file.
  void save(Record r) const {
    normalize_(r);
    writeRecordFile(dir_, r.Name, encode_(r), durable_);
  }

  // A missing file or a name outside the pattern is no error.
  void remove(std::string_view name) const {
    if (auto path = validRecordFilePath(dir_, name)) removeFileIfExists(*path);
  }

 private:
  // nullopt when the file does not exist. A decode error is the decoder's own. The normalised form
  // is written back when it differs from what was read (both trimmed); a failed write-back (a full
  // disk) is logged and the record served: the read itself succeeded.
  std::optional<Record> loadPath(const std::string& path) const {
    auto bytes = readWholeFile(path);
    if (!bytes) return std::nullopt;
    Record r = decode_(*bytes);
    normalize_(r);
    std::string enc = encode_(r);
    if (qx::trim_space(enc) != qx::trim_space(*bytes)) {
      try {
        writeFileAtomic(path, enc, 0644, durable_);
      } catch (const std::exception& e) {
        qx::logf("rewrite normalized %s failed: %s", path.c_str(), e.what());
      }
    }
    return r;
  }

  std::string dir_;
  bool durable_;
  Decode decode_;
  Normalize normalize_;
  Encode encode_;
};

}  // namespace qx::admin
