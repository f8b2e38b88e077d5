// qx::Error — the one error type of the project.
//
// An error carries its interface text (what() is shown to users and pages, so
// it is part of the interface), an optional HTTP status hint that handlers may
// use to choose the reply status in one place, an optional sentinel tag for
// identity comparison (Go's errors.Is on a sentinel value), and an optional
// wrapped cause (Go's %w).
#pragma once

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qx {

// A sentinel: declare one per distinguishable error, compare by address.
//   inline const qx::ErrorTag kCoreCapabilitiesUnsupported{"core capabilities unsupported"};
//   throw qx::Error(kCoreCapabilitiesUnsupported);
//   if (err.is(kCoreCapabilitiesUnsupported)) ...
struct ErrorTag {
  std::string_view text;
};

class Error : public std::runtime_error {
 public:
  explicit Error(std::string text, int http_status = 0);
  explicit Error(const ErrorTag& tag, int http_status = 0);

  // "prefix" + cause.what(), keeping cause reachable through is()/cause():
  //   Error::wrap("init stream protocol capabilities: ", last)
  static Error wrap(std::string prefix, const Error& cause);

  // Status hint for handlers; 0 = none given.
  int http_status() const noexcept { return status_; }
  Error&& with_status(int status) && noexcept {
    status_ = status;
    return std::move(*this);
  }

  // True when this error or any wrapped cause carries the tag.
  bool is(const ErrorTag& tag) const noexcept;
  const ErrorTag* tag() const noexcept { return tag_; }
  // Wrapped cause, or null.
  const Error* cause() const noexcept { return cause_.get(); }

 private:
  int status_ = 0;
  const ErrorTag* tag_ = nullptr;
  std::shared_ptr<const Error> cause_;
};

// Context errors (texts as in the rest of the system's error messages).
inline const ErrorTag kCanceled{"context canceled"};
inline const ErrorTag kDeadlineExceeded{"context deadline exceeded"};
// Reading past a size limit where the caller asked for an error.
inline const ErrorTag kBodyTooLarge{"http: request body too large"};

// The text of an exception of any kind (qx::Error, system_error, std::exception).
std::string error_text(const std::exception& e);
std::string error_text(std::exception_ptr e);

// The status hint of the current exception (0 when none or not a qx::Error).
int error_status(std::exception_ptr e) noexcept;
// The status hint, or `fallback` when none was given.
int status_for(const std::exception& e, int fallback) noexcept;

// errno text in the lower-case form used in messages: "connection refused",
// "no such file or directory", "address already in use".
std::string errno_text(int err);

}  // namespace qx
