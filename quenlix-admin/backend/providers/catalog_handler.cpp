// GET /api/webshell/providers: the provider catalogue for the requesting user.
#include "providers/provider_handlers.h"

#include "common/json_reply.h"
#include "providers/provider_errors.h"
#include "providers/webshell_providers.h"

#include <nlohmann/json.hpp>
#include <qx/error.hpp>

namespace qx::admin {

qx::awaitable<void> handleWebshellProviderCatalog(apiProxy&, Request& req, ResponseWriter& w) {
  std::vector<webshellProviderCatalogItem> items;
  // Holds the error text until the catch block is left, because the reply is awaited and C++ does
  // not allow co_await in a handler.
  std::optional<std::string> failure;
  try {
    items = co_await listWebshellProviderCatalog(req.ctx, &req.headers);
  } catch (const std::exception& e) {
    failure = qx::error_text(e);
  }
  if (failure) {
    co_await writeProviderError(w, providerErrorKind::local, *failure);
    co_return;
  }
  // Starting from an empty array makes a user without providers receive "providers": [] instead of
  // null or a missing key.
  qx::Json list = qx::Json::array();
  for (const auto& item : items) list.push_back(item.toJSON());
  qx::Json out = qx::Json::object();
  out["providers"] = std::move(list);
  co_await writeJSONStatus(w, kProviderOK, out);
}

}  // namespace qx::admin
