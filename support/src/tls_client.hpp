// TLS client side over a connected qx::Stream (the HTTP client's https URLs).
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "qx/context.hpp"
#include "qx/stream.hpp"

namespace qx::http::detail {

// Runs the TLS handshake on `raw` for `host` (SNI and the certificate's name
// check by OpenSSL) and returns the encrypted stream. The peer's chain is verified
// against the system trust store (OpenSSL's default paths, which honour
// SSL_CERT_FILE and SSL_CERT_DIR), plus the certificates of `ca_file` when
// given (an unreadable file fails the call). The context bounds the handshake only; on
// its end or on failure the connection is closed and the error thrown
// ("tls: handshake with host:port: certificate verify failed ...").
boost::asio::awaitable<StreamPtr> tls_client_handshake(OpeningCtx ctx, StreamPtr raw, std::string host,
                                                        std::string host_port, std::string ca_file = {});

}  // namespace qx::http::detail
