// Output filters and the bookkeeping of generated input. For now every
// output byte passes unchanged and no generated answer is expected; the
// filters hold their place in the output path so that history and clients
// already see their result.
#include "workspace_pane.hpp"

namespace vaxo::agent {

std::string TerminalPane::filterGeneratedInputEcho(const std::string& data) { return data; }

std::string TerminalPane::filterTerminalQueryOutput(const std::string& data) { return data; }

std::string TerminalPane::filterPrivateControlOutput(const std::string& data) { return data; }

void TerminalPane::addGeneratedEchoFilter(const std::string&) {}

bool TerminalPane::consumeExpectedGeneratedInput(const std::string&) { return false; }

bool TerminalPane::consumeGeneratedCursorReportInput(const std::string&, std::optional<std::string>& generated) {
  generated.reset();
  return false;
}

}  // namespace vaxo::agent
