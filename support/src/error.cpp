/*
 * Implements the error type and the helpers that turn exceptions and errno values into text or an
 * HTTP status. An Error may carry a status, a tag and a shared link to its cause; wrap builds such
 * chains and is() walks them.
 */
#include "qx/error.hpp"

#include <cctype>
#include <cstring>

namespace qx {

Error::Error(std::string text, int http_status) : std::runtime_error(std::move(text)), status_(http_status) {}

Error::Error(const ErrorTag& tag, int http_status)
    : std::runtime_error(std::string(tag.text)), status_(http_status), tag_(&tag) {}

// The new error takes over the cause's status but not its tag, which is() still finds through the
// chain.
Error Error::wrap(std::string prefix, const Error& cause) {
  Error e(prefix + cause.what(), cause.http_status());
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

// Tags are compared by address, not text, so a tag has to be one shared object.
bool Error::is(const ErrorTag& tag) const noexcept {
  for (const Error* e = this; e; e = e->cause_.get())
    if (e->tag_ == &tag) return true;
  return false;
}

std::string error_text(const std::exception& e) { return e.what(); }

std::string error_text(std::exception_ptr p) {
  if (!p) return {};
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

int error_status(std::exception_ptr p) noexcept {
  if (!p) return 0;
  try {
    std::rethrow_exception(p);
  } catch (const Error& e) {
    return e.http_status();
  } catch (...) {
    return 0;
  }
}

int status_for(const std::exception& e, int fallback) noexcept {
  if (auto* q = dynamic_cast<const Error*>(&e); q && q->http_status() > 0) return q->http_status();
  return fallback;
}

std::string errno_text(int err) {
  char buf[256];
  // The GNU strerror_r may return a static string and leave buf untouched, so only its result is
  // used. Text starting with two capitals keeps its case, as an abbreviation would.
  const char* s = strerror_r(err, buf, sizeof buf);
  std::string out = s ? s : "unknown error";
  // Messages use the lower-case form ("connection refused").
  if (!out.empty() && std::isupper(static_cast<unsigned char>(out[0])) &&
      !(out.size() > 1 && std::isupper(static_cast<unsigned char>(out[1]))))
    out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  return out;
}

}  // namespace qx
