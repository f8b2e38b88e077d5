// The admin service's size limits, each named once. Every request body and reply body the service
// reads whole goes through one of them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qx::admin {

// JSON request bodies (readJSON, the instance and snapshot bodies, the embedded terminal's target
// name): 2 MiB.
inline constexpr std::size_t requestBodyLimit = 2u << 20;

// The publish upload form: the whole body, the file data held in memory (larger parts spill to
// temporary files), and the bytes kept of the icon (a cut PNG then fails to decode).
inline constexpr std::uint64_t uploadFormBodyLimit = 16u << 20;
inline constexpr std::uint64_t uploadFormMemoryLimit = 8u << 20;
inline constexpr std::uint64_t uploadIconFileLimit = 4u << 20;

// Replies of the SSH-forward daemon's control socket (port check, gateway status).
inline constexpr std::size_t forwardControlReplyLimit = 1u << 20;

// The platform build service's error text.
inline constexpr std::size_t buildServiceErrorReplyLimit = 1024;

// Replies read whole whose size no interface bounds: the core's replies and the provider warm-up's
// page. Generous, far past any legitimate reply, so a runaway peer cannot fill the memory.
inline constexpr std::size_t wholeReplyLimit = 64u << 20;

}  // namespace qx::admin
