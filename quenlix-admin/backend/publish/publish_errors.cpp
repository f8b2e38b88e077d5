/*
 * Maps a failure kind to its HTTP status; the text is searched, case-sensitively, for validation
 * failures only, and a value outside the enum ends as 500.
 */
#include "publish/publish_errors.h"

namespace qx::admin {

int publishErrorStatus(publishErrorKind kind, std::string_view text) {
  switch (kind) {
    case publishErrorKind::request:
      return 400;
    case publishErrorKind::validation:
      return text.find("not found") != std::string_view::npos ? 404 : 400;
    case publishErrorKind::notFound:
      return 404;
    case publishErrorKind::install:
    case publishErrorKind::upstream:
      return 502;
    case publishErrorKind::local:
      break;
  }
  return 500;
}

}  // namespace qx::admin
