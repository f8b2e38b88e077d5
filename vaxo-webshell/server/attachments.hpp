// Attachments: files sent from the browser into an instance's "/tmp", and the
// file browser's listings and downloads. All file work happens inside the
// instance through the instance control tool, in short scripts composed here;
// the server keeps nothing on its own disk.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "qx/error.hpp"
#include "qx/text.hpp"

namespace vaxo::server {

inline const qx::ErrorTag errAttachmentTooLarge{"attachment file is too large"};
inline const qx::ErrorTag errAttachmentBadRequest{"bad attachment request"};

inline constexpr std::int64_t kAttachmentDefaultLimit = 2147483648LL;  // 2 GiB per file
inline constexpr std::size_t kMaxAttachmentUploadFiles = 32;
inline constexpr std::size_t kMaxAttachmentDownloadPaths = 64;
inline constexpr std::size_t kMaxAttachmentArchiveEntries = 4096;

struct attachmentUploadResult {
  std::string Name;
  std::string Path;
  std::int64_t Size = 0;
};

struct attachmentFileEntry {
  std::string Name;
  std::string Path;
  std::string Type;  // "file", "dir", in listings also "link"
  std::int64_t Size = 0;
  std::int64_t Modified = 0;
};

struct attachmentFileListResponse {
  std::string Path;
  std::string Parent;
  std::vector<attachmentFileEntry> Entries;
};

struct attachmentArchiveSource {
  std::string Name;  // a directory's ends with "/"
  std::string Path;  // empty for a directory
  std::string Type;  // "file" or "dir"
  std::int64_t Modified = 0;
};

// Lets at most `limit` bytes through (0 or less: 2 GiB) and notes any excess.
// Driven by the caller: admit(n) says how many of n offered bytes pass.
struct attachmentLimitReader {
  std::int64_t read = 0;
  std::int64_t limit = 0;
  bool tooLarge = false;

  std::int64_t effectiveLimit() const { return limit > 0 ? limit : kAttachmentDefaultLimit; }
  // Bytes of an offered piece that pass; the rest marks the reader too large.
  std::size_t admit(std::size_t offered);
  std::int64_t BytesRead() const { return read; }
  bool TooLarge() const { return tooLarge; }
};

// --- names
std::string sanitizeAttachmentFilename(std::string_view name);
std::string sanitizeAttachmentArchivePath(std::string_view name);
std::string uniqueAttachmentArchivePath(std::string_view name, std::map<std::string, int>& used);
std::string attachmentDisposition(std::string_view name);
std::string attachmentZipFilename(const std::vector<attachmentFileEntry>& entries);
std::vector<std::string> normalizeAttachmentDownloadPaths(const std::vector<std::string>& values);

// Archive entries of a selection: depth first, directories through `list`
// (which throws its error). Throws errAttachmentBadRequest past 4096 entries.
template <class ListFn>
std::vector<attachmentArchiveSource> collectAttachmentArchiveSources(const std::vector<attachmentFileEntry>& entries,
                                                                     ListFn&& list);

// --- scripts (every value single-quoted)
std::string randomAttachmentToken();  // 12 hex digits; throws when the random source fails
std::string buildAttachmentUserScopedScript(std::string_view user, std::string_view script);
std::string buildAttachmentPathReservationScript(std::string_view fileName);
std::string buildAttachmentUploadScript(std::string_view tmpPath, std::string_view finalPath);
std::string buildAttachmentCleanupScript(std::string_view tmpPath, std::string_view finalPath);
// Scripts whose output is JSON print `marker` on a line of its own first, so
// whatever a login shell prints before them cannot break the parse.
// checkReadable (archives): every entry but a directory must be a regular
// file the user can open, else the script fails with the reason and the path.
std::string buildAttachmentListScript(std::string_view path, std::string_view marker, bool checkReadable = false);
std::string buildAttachmentStatScript(const std::vector<std::string>& paths, std::string_view marker);
std::string buildAttachmentCatScript(std::string_view path);

// The script's output after the marker line; throws with the whole text when absent.
std::string attachmentScriptOutput(std::string_view out, std::string_view marker);
// Lenient parses (invalid UTF-8 becomes U+FFFD); throw qx::Error with the parser's text.
attachmentFileListResponse parseAttachmentFileList(std::string_view json);
std::vector<attachmentFileEntry> parseAttachmentFileEntries(std::string_view json);
std::string attachmentFileListJSON(const attachmentFileListResponse& r);
std::string attachmentUploadResponseJSON(const std::vector<attachmentUploadResult>& files);

// errAttachmentBadRequest with a detail ("bad attachment request: <detail>"),
// recognised by its 400 status hint.
qx::Error attachmentBadRequest(std::string_view detail);
bool isAttachmentBadRequest(const qx::Error& e);

// --- implementation of the template
void appendAttachmentArchiveSource(std::vector<attachmentArchiveSource>& out, attachmentArchiveSource s);

template <class ListFn>
std::vector<attachmentArchiveSource> collectAttachmentArchiveSources(const std::vector<attachmentFileEntry>& entries,
                                                                     ListFn&& list) {
  std::vector<attachmentArchiveSource> out;
  std::map<std::string, int> used;
  std::vector<std::string> visited;
  auto isVisited = [&](const std::string& k) {
    for (const auto& v : visited)
      if (v == k) return true;
    return false;
  };
  auto trim = [](std::string_view s) { return std::string(qx::trim_space(s)); };
  auto appendDir = [&](auto& self, const attachmentFileEntry& dir, std::string archiveName,
                       const std::string& prefix) -> void {
    std::string key = trim(dir.Path);
    if (!key.empty()) {
      if (isVisited(key)) return;
      visited.push_back(key);
    }
    if (archiveName.empty() || archiveName.back() != '/') archiveName += '/';
    attachmentFileListResponse listing = list(dir.Path);
    std::string physical = trim(listing.Path);
    if (!physical.empty() && physical != key) {
      if (isVisited(physical)) return;
      visited.push_back(physical);
    }
    appendAttachmentArchiveSource(out, {archiveName, "", "dir", dir.Modified});
    for (const auto& child : listing.Entries) {
      std::string name = trim(child.Name), path = trim(child.Path);
      if (name.empty() || path.empty()) continue;
      std::string childName = uniqueAttachmentArchivePath(prefix + "/" + name, used);
      if (child.Type == "dir") {
        self(self, child, childName + "/", childName);
      } else {
        appendAttachmentArchiveSource(out, {childName, child.Path, "file", child.Modified});
      }
    }
  };
  for (const auto& e : entries) {
    if (e.Type != "dir") {
      appendAttachmentArchiveSource(out, {uniqueAttachmentArchivePath(e.Name, used), e.Path, "file", e.Modified});
      continue;
    }
    std::string name = uniqueAttachmentArchivePath(e.Name, used) + "/";
    // The unique name of a directory keeps its trailing "/" already; one slash is enough.
    while (name.size() >= 2 && name[name.size() - 2] == '/') name.pop_back();
    std::string prefix = name.substr(0, name.size() - 1);
    appendDir(appendDir, e, name, prefix);
  }
  return out;
}

}  // namespace vaxo::server
