/*
 * Packs payloads into frames on a Writer, unpacks them from a Reader and produces the JSON text
 * for the wire. Control payloads go through encodeCompactJSON and then writeAgentFrame, so they
 * obey the same size limit as raw ones. Both directions check that limit before payload bytes are
 * sent or read. The functions keep no state of their own, and an empty string means success.
 */
#include "agent_frame.hpp"

#include <algorithm>

namespace vaxo::agent {

namespace {

std::string tooLarge(uint64_t n) { return "agent frame payload too large: " + std::to_string(n); }

// The dumped text only holds these characters inside string literals, so a
// byte-level rewrite is exact.
std::string htmlEscape(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < in.size() && in[i + 1] == '\x80' &&
               (in[i + 2] == '\xA8' || in[i + 2] == '\xA9')) {
      // In UTF-8 these characters are E2 80 A8 and E2 80 A9; the two extra bytes are skipped
      // below.
      out += in[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string writeAgentFrame(Writer& w, char frameType, std::string_view payload) {
  // Comes before the cast, so the length is known to fit 32 bits.
  if (payload.size() > agentMaxFramePayload) return tooLarge(payload.size());
  uint32_t n = static_cast<uint32_t>(payload.size());
  // Highest byte first: a length of 258 becomes 0, 0, 1, 2.
  char header[5] = {frameType, static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                    static_cast<char>(n >> 8), static_cast<char>(n)};
  return w.writeTwo(std::string_view(header, sizeof header), payload);
}

// Returns kEOF only if the stream ends before the first header byte; an end anywhere later gives
// kUnexpectedEOF. payload is replaced only on success.
std::string readAgentFrame(Reader& r, char& frameType, std::string& payload) {
  unsigned char header[5];
  if (std::string err = readFull(r, reinterpret_cast<char*>(header), sizeof header); !err.empty()) return err;
  uint32_t n = (uint32_t{header[1]} << 24) | (uint32_t{header[2]} << 16) | (uint32_t{header[3]} << 8) |
               uint32_t{header[4]};
  if (n > agentMaxFramePayload) return tooLarge(n);
  frameType = static_cast<char>(header[0]);
  // The buffer grows with the bytes that arrive, at most doubling: a header
  // alone costs no memory whatever length it announces.
  std::string buf;
  size_t got = 0;
  while (got < n) {
    // If each read fills its room, 200000 bytes arrive in steps of 65536, 65536 and 68928.
    size_t room = std::min<size_t>(n - got, std::max<size_t>(got, agentFrameReadStep));
    buf.resize(got + room);
    ReadResult res = r.read(buf.data() + got, room);
    got += res.n;
    if (got < n && !res.err.empty()) return res.err == kEOF ? std::string(kUnexpectedEOF) : res.err;
  }
  buf.resize(n);
  payload = std::move(buf);
  return {};
}

std::string writeAgentControlFrame(Writer& w, const nlohmann::json& payload) {
  std::string text;
  try {
    text = encodeCompactJSON(payload);
  } catch (const std::exception& e) {
    return e.what();
  }
  return writeAgentFrame(w, agentFrameText, text);
}

std::string encodeCompactJSON(const nlohmann::json& v) {
  return htmlEscape(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Same text rules, but ordered_json keeps its keys in insertion order.
std::string encodeCompactJSON(const nlohmann::ordered_json& v) {
  return htmlEscape(v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace vaxo::agent
