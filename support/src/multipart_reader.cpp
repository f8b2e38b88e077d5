/*
 * Splits a multipart body, fed in pieces of any size, into part events, and parses the header
 * parameters that go with them. The caller loops on next(): on needMore it feeds more bytes, or
 * finishes the input, and calls again. A part comes as partBegin, zero or more data events and
 * partEnd. next() is a state machine over buf_, where pos_ marks the first byte not yet consumed;
 * input that breaks the framing makes it throw.
 */
#include "qx/multipart_reader.hpp"

#include "qx/error.hpp"
#include "qx/http.hpp"
#include "qx/text.hpp"

namespace qx::http {
namespace {

bool isTspecial(char c) {
  return std::string_view("()<>@,;:\\\"/[]?= \t").find(c) != std::string_view::npos;
}

// Parameters as "; key=value" pairs; values are tokens or quoted strings.
// Calls fn(key_lowercase, value) for each well-formed pair.
template <class F>
void forEachParam(std::string_view v, F fn) {
  std::size_t i = v.find(';');
  while (i != std::string_view::npos && i < v.size()) {
    ++i;
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
    std::size_t k0 = i;
    while (i < v.size() && v[i] != '=' && v[i] != ';') ++i;
    std::string key = qx::to_lower_ascii(qx::trim_ascii_space(v.substr(k0, i - k0)));
    // Without "=" there is no pair: i is at the next semicolon or the end, and the loop goes on
    // from there.
    if (i >= v.size() || v[i] != '=') continue;
    ++i;
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
    std::string val;
    if (i < v.size() && v[i] == '"') {
      ++i;
      while (i < v.size() && v[i] != '"') {
        // As browsers send Windows paths: a backslash escapes only a special character.
        if (v[i] == '\\' && i + 1 < v.size() && isTspecial(v[i + 1]) && v[i + 1] != ' ' && v[i + 1] != '\t') ++i;
        // In "C:\dir" the backslash stays, as d is not special; a backslash before a quote gives a
        // plain quote.
        val += v[i++];
      }
      if (i < v.size()) ++i;
    } else {
      while (i < v.size() && v[i] != ';' && v[i] != ' ' && v[i] != '\t') val += v[i++];
    }
    fn(key, val);
    // Searched from behind the value, so a semicolon inside quotes doesn't start a new parameter.
    i = v.find(';', i);
  }
}

// An extended parameter value (charset'language'percent-encoded bytes); nullopt unless its
// charset is UTF-8 or US-ASCII and its escapes are whole, as the usual form readers take it.
std::optional<std::string> decodeExtendedValue(std::string_view v) {
  // For utf-8'en'a%20b the quotes are at 5 and 8, leaving a%20b to unescape; the language between
  // them is ignored and may be empty.
  std::size_t q1 = v.find('\'');
  std::size_t q2 = q1 == std::string_view::npos ? q1 : v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  std::string_view charset = v.substr(0, q1);
  if (!qx::iequals(charset, "utf-8") && !qx::iequals(charset, "us-ascii")) return std::nullopt;
  return path_unescape(v.substr(q2 + 1));
}

// The part's file name: the extended filename* form where it decodes, else filename.
std::string dispositionFileName(std::string_view value) {
  std::string extended = headerParam(value, "filename*");
  if (!extended.empty())
    if (auto decoded = decodeExtendedValue(extended)) return *decoded;
  return headerParam(value, "filename");
}

}  // namespace

// The first of duplicate parameters wins; a missing one and an empty one both give an empty
// string. name may be in any case.
std::string headerParam(std::string_view value, std::string_view name) {
  std::string out;
  bool found = false;
  std::string want = qx::to_lower_ascii(name);
  forEachParam(value, [&](const std::string& k, const std::string& v) {
    if (!found && k == want) {
      out = v;
      found = true;
    }
  });
  return out;
}

std::string multipartReaderBoundary(std::string_view contentType) {
  std::string_view t = qx::trim_ascii_space(contentType.substr(0, contentType.find(';')));
  // The prefix is 10 characters, so a bare "multipart/" with no subtype is refused.
  if (!qx::iequals(t.substr(0, 10), "multipart/") || t.size() <= 10) return {};
  std::string b = headerParam(contentType, "boundary");
  // RFC 2046: 1 to 70 characters, not ending in a space.
  if (b.empty() || b.size() > 70 || b.back() == ' ') return {};
  for (char c : b) {
    if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126) return {};
  }
  return b;
}

MultipartReader::MultipartReader(std::string boundary, std::size_t maxHeaderBytes)
    : delim_("\r\n--" + boundary), maxHeaderBytes_(maxHeaderBytes) {
  // The first delimiter may open the body without a line break before it.
  buf_ = "\r\n";
}

// Erases consumed bytes only once they make up half the buffer, which keeps the cost of moving the
// rest in proportion to what was consumed. Since buf_ changes, a view from data() must be used
// before the next feed.
void MultipartReader::compact() {
  if (pos_ > 0 && pos_ >= buf_.size() / 2) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
}

void MultipartReader::feed(std::string_view bytes) {
  compact();
  buf_.append(bytes);
}

MultipartReader::Event MultipartReader::next() {
  data_ = {};
  for (;;) {
    std::string_view avail(buf_.data() + pos_, buf_.size() - pos_);
    switch (state_) {
      case State::done:
        return Event::end;
      case State::preamble: {
        // A delimiter may be split over two feeds, so the tail that could begin one is kept: with
        // a delimiter of 5 bytes and 12 available, 8 are skipped and 4 stay.
        std::size_t at = avail.find(delim_);
        if (at == std::string_view::npos) {
          if (eof_) throw qx::Error("multipart: NextPart: EOF");
          // Keep what could be the start of a delimiter.
          if (avail.size() >= delim_.size()) pos_ += avail.size() - (delim_.size() - 1);
          return Event::needMore;
        }
        pos_ += at + delim_.size();
        state_ = State::afterDelimiter;
        continue;
      }
      case State::afterDelimiter: {
        // With a single "-" so far this doesn't match, and the size check below asks for more.
        if (avail.size() >= 2 && avail.substr(0, 2) == "--") {
          state_ = State::done;
          return Event::end;
        }
        std::size_t i = 0;
        while (i < avail.size() && (avail[i] == ' ' || avail[i] == '\t')) ++i;
        // Blanks may pad the boundary line; the limit of 1024 keeps endless padding from being
        // buffered.
        if (i >= 1 << 10) throw qx::Error("multipart: boundary line too long");
        if (avail.size() < i + 2) {
          // The body ended between parts (no final boundary): the end.
          if (eof_) {
            state_ = State::done;
            return Event::end;
          }
          return Event::needMore;
        }
        if (avail.substr(i, 2) != "\r\n") throw qx::Error("multipart: expecting a new Part");
        pos_ += i + 2;
        state_ = State::headers;
        formName_.clear();
        fileName_.clear();
        contentType_.clear();
        continue;
      }
      case State::headers: {
        // A part without headers starts with the blank line itself: end is 0 and 2 bytes are
        // skipped, not the 4 of a terminator that follows a header line.
        std::size_t end = avail.substr(0, 2) == "\r\n" ? 0 : avail.find("\r\n\r\n");
        if (end == std::string_view::npos) {
          if (avail.size() > maxHeaderBytes_) throw qx::Error("multipart: message too large");
          if (eof_) throw qx::Error("multipart: unexpected EOF");
          return Event::needMore;
        }
        if (end > maxHeaderBytes_) throw qx::Error("multipart: message too large");
        std::string_view head = avail.substr(0, end);
        for (std::string_view line : qx::split(head, "\r\n")) {
          std::size_t colon = line.find(':');
          if (line.empty()) continue;
          if (colon == std::string_view::npos || colon == 0) throw qx::Error("multipart: malformed MIME header");
          std::string_view key = qx::trim_ascii_space(line.substr(0, colon));
          for (char c : key) {
            if (static_cast<unsigned char>(c) <= 32 || static_cast<unsigned char>(c) >= 127 || isTspecial(c)) {
              throw qx::Error("multipart: malformed MIME header");
            }
          }
          // The first non-empty Content-Type counts, while a later form-data disposition replaces
          // an earlier one.
          if (qx::iequals(key, "Content-Type") && contentType_.empty()) {
            contentType_ = std::string(qx::trim_ascii_space(line.substr(colon + 1)));
          }
          if (qx::iequals(key, "Content-Disposition")) {
            std::string_view value = qx::trim_ascii_space(line.substr(colon + 1));
            std::string_view kind = qx::trim_ascii_space(value.substr(0, value.find(';')));
            if (qx::iequals(kind, "form-data")) {
              formName_ = headerParam(value, "name");
              fileName_ = dispositionFileName(value);
            }
          }
        }
        pos_ += end + (end == 0 ? 2 : 4);
        state_ = State::body;
        return Event::partBegin;
      }
      case State::body: {
        std::size_t at = avail.find(delim_);
        if (at == std::string_view::npos) {
          if (eof_) throw qx::Error("multipart: unexpected EOF");
          // The last bytes, one fewer than the delimiter has, are held back as they may begin one;
          // what comes before them is certain to be data.
          std::size_t safe = avail.size() >= delim_.size() ? avail.size() - (delim_.size() - 1) : 0;
          if (safe == 0) return Event::needMore;
          data_ = avail.substr(0, safe);
          pos_ += safe;
          return Event::data;
        }
        // Hands out the bytes before the delimiter first; the next call finds it at 0 and reports
        // partEnd.
        if (at > 0) {
          data_ = avail.substr(0, at);
          pos_ += at;
          return Event::data;
        }
        pos_ += delim_.size();
        state_ = State::afterDelimiter;
        return Event::partEnd;
      }
    }
  }
}

}  // namespace qx::http
