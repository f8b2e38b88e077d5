/*
 * Hands shell quoting to the qx text library, adding nothing itself.
 */
#include "common/shell_quote.h"

#include <qx/text.hpp>

namespace qx::admin {

std::string shellQuote(std::string_view text) { return qx::shell_quote(text); }

}  // namespace qx::admin
