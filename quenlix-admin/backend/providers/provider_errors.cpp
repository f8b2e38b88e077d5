/*
 * Chooses the HTTP status for each failure kind; local failures, and values outside the enum,
 * leave the switch and give 500.
 */
#include "providers/provider_errors.h"

namespace qx::admin {

int providerErrorStatus(providerErrorKind kind) {
  switch (kind) {
    case providerErrorKind::request:
      return 400;
    case providerErrorKind::refused:
      return 403;
    case providerErrorKind::tooLarge:
      return 413;
    case providerErrorKind::methodNotAllowed:
      return 405;
    case providerErrorKind::local:
      break;
  }
  return 500;
}

}  // namespace qx::admin
