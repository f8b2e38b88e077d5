// A small HTML template renderer for the page template. Placeholders are
// written {{.Field}}; each is escaped for the place where it stands: element
// text, a quoted attribute value (URL attributes also percent-encode), or a
// script element, where the value becomes a quoted script string.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qx::admin {

class HTMLTemplate {
 public:
  // Parses the template; on failure returns nullopt and sets *error.
  static std::optional<HTMLTemplate> parse(std::string_view name, std::string_view text,
                                           std::string* error);

  // Renders with the given values. A placeholder without a value is an error
  // (the output written so far is kept in *out).
  bool render(const std::map<std::string, std::string, std::less<>>& data, std::string* out,
              std::string* error) const;

  const std::string& name() const { return name_; }

  enum class Context { text, attribute, urlAttribute, script };

 private:
  struct Piece {
    std::string literal;  // when field is empty
    std::string field;
    Context context = Context::text;
  };
  std::string name_;
  std::vector<Piece> pieces_;
};

std::string htmlEscape(std::string_view text);
// A double-quoted script string; "<", ">", "&", quotes and line separators
// are written as \u escapes so the value can never end the script element.
std::string jsStringLiteral(std::string_view text);

}  // namespace qx::admin
