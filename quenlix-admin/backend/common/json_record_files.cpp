/*
 * Maps instance names to JSON file paths in one directory, and back again when listing. Names are
 * checked against the shared instance name pattern before a write and while listing, so a stray
 * file in the directory does not surface as a record.
 */
#include "common/json_record_files.h"

#include <algorithm>
#include <filesystem>

#include "common/patterns.h"

namespace qx::admin {

std::string recordFilePath(const std::string& dir, std::string_view name) {
  return dir + "/" + std::string(qx::trim_space(name)) + ".json";
}

std::optional<std::string> validRecordFilePath(const std::string& dir, std::string_view name) {
  std::string n(qx::trim_space(name));
  if (!validInstanceName(n)) return std::nullopt;
  return recordFilePath(dir, n);
}

void writeRecordFile(const std::string& dir, const std::string& name, std::string_view bytes, bool durable) {
  if (!validInstanceName(name)) throw qx::Error("invalid instance name");
  makeDirs(dir, 0755);
  writeFileAtomic(recordFilePath(dir, name), bytes, 0644, durable);
}

std::vector<std::string> recordFileNames(const std::string& dir) {
  makeDirs(dir, 0755);
  std::vector<std::string> files;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  if (ec) throw qx::Error("open " + dir + ": " + qx::errno_text(ec.value()));
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code tec;
    if (it->is_directory(tec)) continue;
    std::string fname = it->path().filename().string();
    // The length test rejects a bare ".json" and keeps size() - 5 from wrapping below zero.
    if (fname.size() <= 5 || fname.compare(fname.size() - 5, 5, ".json") != 0) continue;
    if (!validInstanceName(std::string_view(fname).substr(0, fname.size() - 5))) continue;
    files.push_back(std::move(fname));
  }
  if (ec) throw qx::Error("readdir " + dir + ": " + qx::errno_text(ec.value()));
  // Sorted with the suffix still on, which affects the order: "a-b.json" precedes "a.json" because
  // "-" sorts before ".", while the bare names would sort the other way.
  std::sort(files.begin(), files.end());
  std::vector<std::string> names;
  names.reserve(files.size());
  for (auto& f : files) names.push_back(f.substr(0, f.size() - 5));
  return names;
}

}  // namespace qx::admin
