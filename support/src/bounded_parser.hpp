// Parsers whose field storage never throws: Beast's fields keep a name and a
// value in at most 65,533 bytes each and throw std::length_error from inside
// the read operation, that is from the I/O thread, past every coroutine. A
// field that large ends the read with header_limit instead.
#pragma once

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

namespace qx::http::detail {

// Read and copy size of every body path (a Beast flat buffer left alone
// reads 512 bytes at a time).
inline constexpr std::size_t kBodyChunk = 64 * 1024;

// Head reads start small: most replies fit, and the body buffer grows to
// kBodyChunk only for bodies that need it.
inline constexpr std::size_t kHeadBuffer = 4096;

// Grows `buf` so body reads take up to kBodyChunk at a time, when more than
// it holds is still to come (remaining: bytes left, none when unknown).
template <class FlatBuffer>
void size_for_body(FlatBuffer& buf, boost::optional<std::uint64_t> remaining) {
  if (!remaining || *remaining > buf.capacity() - buf.size()) buf.reserve(kBodyChunk);
}

// Largest name or value a Beast field holds.
inline constexpr std::size_t kMaxFieldPart = 65533;

template <bool isRequest>
class BoundedParser : public boost::beast::http::parser<isRequest, boost::beast::http::buffer_body> {
 private:
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, boost::system::error_code& ec) override {
    if (name_string.size() > kMaxFieldPart || value.size() > kMaxFieldPart) {
      ec = boost::beast::http::error::header_limit;
      return;
    }
    this->get().insert(name, name_string, value);
  }
};

using BoundedResponseParser = BoundedParser<false>;

// An interim reply (100 Continue, 103 Early Hints): the answer follows it.
inline bool is_interim(unsigned status) { return status >= 100 && status < 200 && status != 101; }

}  // namespace qx::http::detail
