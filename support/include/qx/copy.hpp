// The project's one copy loop. qx::bridge(), qx::copy_stream() and harrowline's ForwardConn run on it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <span>

#include "qx/stream.hpp"

namespace qx {

// Copies src into dst through `buffer` until src ends (0 read) or an operation
// fails (thrown). Each read is written on at once; on_write is called after
// every write of at least one byte. Returns the bytes copied.
boost::asio::awaitable<std::uint64_t> copy_buffer(Stream& src, Stream& dst, std::span<char> buffer,
                                                  const std::function<void()>& on_write = {});

}  // namespace qx
