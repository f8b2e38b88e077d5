// vaxo-webshell: "agent" as the first argument runs the in-instance terminal
// agent; anything else starts the web terminal server.
#include <string>
#include <vector>

#include "agent.hpp"
#include "server.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (vaxo::agent::handleAgentCommand(args)) return 0;
  return vaxo::server::serverMain();
}
