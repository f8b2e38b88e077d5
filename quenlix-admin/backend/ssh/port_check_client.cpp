/*
 * Asks the SSH-forward daemon over HTTP whether a host port can be bound, and turns its JSON reply
 * into a result or an exception. The control address comes from the environment or a default, and
 * the connection is dialled to that address whatever host the request URL names.
 */
#include "ssh/port_check_client.h"

#include <chrono>

#include <nlohmann/json.hpp>
#include <qx/error.hpp>
#include <qx/http_client.hpp>
#include <qx/json.hpp>
#include <qx/stream.hpp>
#include <qx/text.hpp>

#include "common/json_reply.h"
#include "common/limits.h"

namespace qx::admin {

std::string sshForwardControlAddr() {
  auto v = qx::env("QUENLIX_HUX_SSH_FORWARD_CONTROL_ADDR");
  return v.empty() ? std::string(defaultSSHForwardControlAddr) : v;
}

qx::awaitable<hostPortAvailability> checkHostPortAvailability(qx::Context ctx, std::int64_t port, std::string_view name) {
  qx::Context c = ctx.with_timeout_if_none(std::chrono::seconds(5));
  std::string addrText = sshForwardControlAddr();
  qx::Address addr = qx::parse_address(addrText.rfind("unix://", 0) == 0 ? "unix:" + addrText.substr(7) : addrText);
  qx::http::Client::Options options;
  options.dialer = qx::http::fixed_dialer(addr);
  qx::http::Client client(options);

  qx::Json body = qx::Json::object();
  body["port"] = port;
  body["name"] = std::string(qx::trim_space(name));
  qx::http::ClientRequest req;
  req.method = "POST";
  // For a unix socket the host part is a mere placeholder, since the fixed dialer picks the
  // endpoint.
  req.url = addr.kind == qx::Address::Kind::unix_socket ? "http://ssh-forward-control/check-port"
                                                        : "http://" + addr.to_string() + "/check-port";
  req.headers.set("Content-Type", "application/json");
  req.body = marshalIndentedJSON(body);
  auto reply = co_await client.request(qx::whole(c), std::move(req));
  std::string text = co_await reply->read_all(forwardControlReplyLimit);
  if (reply->status != 200) {
    std::string message;
    try {
      // An error body that is not JSON is tolerated here, so the status line can still be
      // reported.
      qx::Json v = qx::parse_json_first(text);
      message = std::string(qx::trim_space(qx::json_string_or(v, "message")));
    } catch (const std::exception&) {
    }
    throw qx::Error(message.empty() ? reply->status_text() : message);
  }
  hostPortAvailability out;
  qx::JsonFields f;
  f.add("available", out.available).add("message", out.message);
  f.decode(qx::parse_json_first(text), qx::Unknown::ignore);
  co_return out;
}

}  // namespace qx::admin
