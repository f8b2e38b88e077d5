// Not built yet: every publish route answers 501 {"error": "not implemented"}.
#include "publish/publish_handlers.h"

namespace qx::admin {

qx::awaitable<void> handleHTTPPublishList(apiProxy&, Request&, ResponseWriter& w) { co_await writeNotImplemented(w); }

qx::awaitable<void> handleHTTPPublishStatus(apiProxy&, Request&, ResponseWriter& w) { co_await writeNotImplemented(w); }

qx::awaitable<void> handleHTTPPublishCreate(apiProxy&, Request&, ResponseWriter& w) { co_await writeNotImplemented(w); }

qx::awaitable<void> handleHTTPPublishUpdate(apiProxy&, Request&, ResponseWriter& w) { co_await writeNotImplemented(w); }

qx::awaitable<void> handleHTTPPublishDelete(apiProxy&, Request&, ResponseWriter& w) { co_await writeNotImplemented(w); }

qx::awaitable<void> handlePublishedHTTPShellInstall(apiProxy&, Request&, ResponseWriter& w) {
  co_await writeNotImplemented(w);
}

}  // namespace qx::admin
