// Not built yet: the provider routes answer 501 {"error": "not implemented"}.
#include "providers/provider_handlers.h"

namespace qx::admin {

qx::awaitable<void> handleWebshellProviderCatalog(apiProxy&, Request&, ResponseWriter& w) {
  co_await writeNotImplemented(w);
}

}  // namespace qx::admin
