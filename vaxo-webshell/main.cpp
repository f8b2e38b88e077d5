// vaxo-webshell: "agent" as the first argument runs the in-instance terminal
// agent; anything else starts the web terminal server.
#include <cstdio>
#include <string>
#include <vector>

#include "agent.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (vaxo::agent::handleAgentCommand(args)) return 0;
  std::fputs("vaxo-webshell: the web terminal server is not available in this build\n", stderr);
  return 2;
}
