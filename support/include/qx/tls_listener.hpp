// TLS on the server side of a listener (a stand-in service that must speak https).
#pragma once

#include <chrono>
#include <string>

#include "qx/stream.hpp"

namespace qx {

// accept() hands out streams whose TLS handshake (certificate chain and key
// from PEM files) has completed; a peer failing its handshake, or not
// finishing it within the budget, is dropped and the next one taken.
// Handshakes run one after another: meant for test and stand-in services.
// Throws qx::Error when a file cannot be loaded.
ListenerPtr tls_listener(ListenerPtr inner, const std::string& cert_file, const std::string& key_file,
                         std::chrono::steady_clock::duration handshake_budget = std::chrono::seconds(10));

}  // namespace qx
