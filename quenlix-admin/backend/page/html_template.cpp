/*
 * Parses HTML with {{.Field}} placeholders once and renders it with values escaped for the place
 * where each one stands. Parsing cuts the text into literal and field pieces while a small scanner
 * follows the literals, and the scanner's state at a placeholder fixes that piece's escaping.
 * Rendering then only walks the pieces and applies the chosen escape. Placeholders in places with
 * no matching escape are refused when parsing, so rendering can fail only on a missing field.
 */
#include "page/html_template.h"

#include <cctype>
#include <cstdio>

namespace qx::admin {
namespace {

bool startsWithNoCase(std::string_view text, size_t pos, std::string_view prefix) {
  if (pos + prefix.size() > text.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[pos + i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return true;
}

// Compares whole names without regard to case, so "SRC" matches but "srcset" does not.
bool isURLAttribute(std::string_view name) {
  static constexpr std::string_view kNames[] = {"href", "src", "action", "formaction",
                                                "poster", "cite", "background"};
  for (auto n : kNames) {
    if (name.size() == n.size() && startsWithNoCase(name, 0, n)) return true;
  }
  return false;
}

// Tracks where in the HTML document the scanner stands, so each placeholder
// gets the escaping of its place.
class HTMLScanner {
 public:
  // parse accepts placeholders only in text, valueQuoted and script; the other states exist to
  // find the way between those.
  enum class State { text, tagName, inTag, attrName, afterAttrName, beforeValue, valueQuoted,
                     valueUnquoted, script, comment };

  // State carries over between calls, so the literals around a placeholder are read as one
  // document. The index goes to step by reference so that it can skip the rest of a longer token.
  void feed(std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i) step(s, i);
  }

  State state() const { return state_; }
  // Meaningful while inside a value, when attrName_ holds the name that value belongs to.
  bool urlAttribute() const { return isURLAttribute(attrName_); }

 private:
  static bool space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

  void step(std::string_view s, size_t& i) {
    char c = s[i];
    switch (state_) {
      case State::text:
        // A "<" opens a tag only before a letter or "/", so "a < b" and "<!DOCTYPE html>" stay
        // text.
        if (c != '<') break;
        if (startsWithNoCase(s, i, "<!--")) {
          state_ = State::comment;
          // Skips three of the four characters; the loop in feed steps over the last.
          i += 3;
        } else if (startsWithNoCase(s, i, "<script") &&
                   (i + 7 >= s.size() || !std::isalnum(static_cast<unsigned char>(s[i + 7])))) {
          // Reached only when no letter or digit follows, so "<scripts>" counts as an ordinary
          // tag. The flag tells endTag to enter script content at the closing ">".
          state_ = State::tagName;
          scriptTag_ = true;
          i += 6;
        } else if (i + 1 < s.size() &&
                   (std::isalpha(static_cast<unsigned char>(s[i + 1])) || s[i + 1] == '/')) {
          state_ = State::tagName;
          scriptTag_ = false;
        }
        break;
      case State::tagName:
        if (c == '>') endTag();
        else if (space(c) || c == '/') state_ = State::inTag;
        break;
      case State::inTag:
      case State::afterAttrName:
        if (c == '>') {
          endTag();
        } else if (c == '=' && state_ == State::afterAttrName) {
          // Allows spaces before the sign, as in 'href = "x"'. Without such a space, attrName
          // handles the "=" itself.
          state_ = State::beforeValue;
        } else if (!space(c) && c != '/') {
          // Starting a name discards the previous attribute's, so urlAttribute answers for the
          // current one.
          attrName_.assign(1, c);
          state_ = State::attrName;
        }
        break;
      case State::attrName:
        if (c == '=') state_ = State::beforeValue;
        else if (c == '>') endTag();
        else if (space(c)) state_ = State::afterAttrName;
        else attrName_.push_back(c);
        break;
      case State::beforeValue:
        if (c == '"' || c == '\'') {
          // Remembering which quote opened the value lets the other kind appear inside it.
          quote_ = c;
          state_ = State::valueQuoted;
        } else if (c == '>') {
          endTag();
        } else if (!space(c)) {
          state_ = State::valueUnquoted;
        }
        break;
      case State::valueQuoted:
        if (c == quote_) state_ = State::inTag;
        break;
      case State::valueUnquoted:
        if (space(c)) state_ = State::inTag;
        else if (c == '>') endTag();
        break;
      case State::script:
        // Inside a script only its end tag matters; a "<" or ">" in the code changes nothing.
        if (startsWithNoCase(s, i, "</script")) {
          state_ = State::tagName;
          scriptTag_ = false;
          // Stops on the final "t", so the next character is read as the end of the tag name.
          i += 7;
        }
        break;
      case State::comment:
        if (startsWithNoCase(s, i, "-->")) {
          state_ = State::text;
          i += 2;
        }
        break;
    }
  }

  // The flag is cleared here so that only the tag that set it leads into script content.
  void endTag() {
    state_ = scriptTag_ ? State::script : State::text;
    scriptTag_ = false;
    attrName_.clear();
  }

  State state_ = State::text;
  bool scriptTag_ = false;
  char quote_ = '"';
  std::string attrName_;
};

// Encodes everything but unreserved characters, slashes and colons included: "a/b c" becomes
// "a%2Fb%20c". A field in a URL attribute is therefore one component, such as an id in a query,
// and not a whole URL.
void appendPercentEncoded(std::string& out, std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
}

}  // namespace

// Escapes both quote characters, so the result fits text and attributes quoted either way. A NUL
// byte becomes the UTF-8 form of U+FFFD.
std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\0': out += "\xEF\xBF\xBD"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string jsStringLiteral(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    char buf[8];
    switch (c) {
      case '"': out += "\\u0022"; continue;
      case '\'': out += "\\u0027"; continue;
      case '\\': out += "\\\\"; continue;
      case '<': out += "\\u003c"; continue;
      case '>': out += "\\u003e"; continue;
      case '&': out += "\\u0026"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
      continue;
    }
    // U+2028 and U+2029 end a line inside a script.
    if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      // The character takes three bytes; the loop advances past the third.
      i += 2;
      continue;
    }
    out.push_back(static_cast<char>(c));
  }
  out.push_back('"');
  return out;
}

// Returns nullopt at the first problem and, when error is not null, puts the template name and
// line in the message.
std::optional<HTMLTemplate> HTMLTemplate::parse(std::string_view name, std::string_view text,
                                                std::string* error) {
  HTMLTemplate tpl;
  tpl.name_ = std::string(name);
  HTMLScanner scanner;
  size_t pos = 0;
  int line = 1;
  auto fail = [&](const std::string& msg) {
    if (error) *error = "template: " + std::string(name) + ":" + std::to_string(line) + ": " + msg;
    return std::nullopt;
  };
  while (pos < text.size()) {
    size_t open = text.find("{{", pos);
    std::string_view lit = text.substr(pos, open == std::string_view::npos ? text.npos : open - pos);
    for (char c : lit) line += c == '\n';
    // Has to run before the placeholder is looked at, since its context is the state after the
    // text in front of it.
    scanner.feed(lit);
    // Literal pieces leave the field empty, which is how render tells them apart.
    if (!lit.empty()) tpl.pieces_.push_back(Piece{std::string(lit), {}, Context::text});
    if (open == std::string_view::npos) break;
    size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) return fail("unclosed action");
    std::string_view action = text.substr(open + 2, close - open - 2);
    while (!action.empty() && std::isspace(static_cast<unsigned char>(action.front())))
      action.remove_prefix(1);
    while (!action.empty() && std::isspace(static_cast<unsigned char>(action.back())))
      action.remove_suffix(1);
    // "{{.}}" is refused along with other syntax, because an empty field name would be taken for a
    // literal piece.
    if (action.size() < 2 || action[0] != '.') return fail("unsupported action {{" + std::string(action) + "}}");
    std::string_view field = action.substr(1);
    for (char c : field) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_')
        return fail("unsupported action {{" + std::string(action) + "}}");
    }
    Piece piece;
    piece.field = std::string(field);
    switch (scanner.state()) {
      case HTMLScanner::State::text: piece.context = Context::text; break;
      case HTMLScanner::State::valueQuoted:
        piece.context = scanner.urlAttribute() ? Context::urlAttribute : Context::attribute;
        break;
      case HTMLScanner::State::script: piece.context = Context::script; break;
      default:
        // Reached in tag names, attribute names, unquoted values and comments; quoting the
        // attribute is enough to make a value there acceptable.
        return fail("{{" + std::string(action) + "}} stands where a value cannot be escaped");
    }
    tpl.pieces_.push_back(std::move(piece));
    pos = close + 2;
  }
  // A template has to be complete markup by itself, so a fragment ending in an open tag is
  // rejected.
  if (scanner.state() != HTMLScanner::State::text) return fail("ends inside a tag, script or comment");
  return tpl;
}

// Appends to out without clearing it. When a field is missing it returns false with the earlier
// pieces already appended, so the caller must not use that output.
bool HTMLTemplate::render(const std::map<std::string, std::string, std::less<>>& data,
                          std::string* out, std::string* error) const {
  for (const auto& piece : pieces_) {
    if (piece.field.empty()) {
      *out += piece.literal;
      continue;
    }
    auto it = data.find(piece.field);
    // Only an absent key is an error; an empty value renders as empty, or as "" in a script.
    if (it == data.end()) {
      if (error) *error = "template: " + name_ + ": no value for field " + piece.field;
      return false;
    }
    switch (piece.context) {
      case Context::text:
      case Context::attribute: *out += htmlEscape(it->second); break;
      case Context::urlAttribute: {
        std::string enc;
        appendPercentEncoded(enc, it->second);
        *out += htmlEscape(enc);
        break;
      }
      case Context::script: *out += jsStringLiteral(it->second); break;
    }
  }
  return true;
}

}  // namespace qx::admin
