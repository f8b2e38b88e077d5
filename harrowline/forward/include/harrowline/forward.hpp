// forward: joins two byte-stream connections by copying each one's incoming
// bytes to the other until both directions have ended, then closes both.
//
// Plain mode (the default): the first direction to end tears both down.
// Half-close mode (halfCloseIdleTimeout > 0): a direction that ends cleanly
// only closes the write side of its destination; the other may go on as long
// as it writes at least one byte per halfCloseIdleTimeout. An idle timer for
// the whole pair (idleCloseTimeout) works in both modes.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "qx/context.hpp"
#include "qx/copy.hpp"
#include "qx/error.hpp"
#include "qx/stream.hpp"

namespace harrowline::forward {

using duration = std::chrono::steady_clock::duration;

inline constexpr std::int64_t DefaultBufferSize = 2048;
inline constexpr duration DefaultHalfCloseIdleTimeout{0};

inline const qx::ErrorTag ErrInvalidBufferSize{"forward buffer size must not be negative"};
inline const qx::ErrorTag ErrInvalidHalfCloseIdleTimeout{"forward half-close idle timeout must not be negative"};
inline const qx::ErrorTag ErrInvalidIdleCloseTimeout{"forward idle close timeout must not be negative"};
inline const qx::ErrorTag ErrHalfCloseUnsupported{"forward half-close idle timeout requires CloseWrite support"};

struct options {
  std::int64_t bufferSize = DefaultBufferSize;
  duration halfCloseIdleTimeout = DefaultHalfCloseIdleTimeout;
  duration idleCloseTimeout{0};
  bool strictErrorHandling = false;
};
using Option = std::function<void(options&)>;

Option WithBufferSize(std::int64_t size);
Option WithHalfCloseIdleTimeout(duration d);
Option WithIdleCloseTimeout(duration d);
Option WithStrictErrorHandling(bool strict);

// Whether a connection can close its write side alone (sockets and
// multiplexed streams can).
bool supportsCloseWrite(const qx::Stream& conn);

// Blocks until both directions have ended; both connections are closed on
// every way out. Returns the joined error (none for normal ends). Ending ctx
// closes both connections. Never throws (option refusals are returned).
boost::asio::awaitable<std::optional<qx::Error>> ForwardConn(qx::Context ctx, qx::StreamPtr c1,
                                                             qx::StreamPtr c2,
                                                             std::vector<Option> opts = {});

// The copy loop (qx::copy_buffer): src into dst through `buffer` until src
// ends (0 read) or an operation fails (thrown). Each read is written on at
// once; onWrite is called after every write of at least one byte. Returns the
// bytes copied.
boost::asio::awaitable<std::uint64_t> copyBuffer(qx::Stream& src, qx::Stream& dst, std::span<char> buffer,
                                                 const std::function<void()>& onWrite = {});

// End-of-stream classification: closed connections, closed pipes, aborted
// operations and reset streams count as normal ends (nullopt).
std::optional<qx::Error> stripEndError(std::optional<qx::Error> err);
// Both kept: one error with both texts on two lines (err1 first), matching
// either through is(). One kept: it in strict mode, none otherwise.
std::optional<qx::Error> joinForwardErrors(std::optional<qx::Error> err1, std::optional<qx::Error> err2,
                                           bool strict);

}  // namespace harrowline::forward
