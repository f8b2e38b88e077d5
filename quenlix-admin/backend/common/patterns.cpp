/*
 * Compiles the shared name patterns during static initialisation and matches whole texts against
 * them. A pattern that fails to compile is printed to stderr and ends the process with status 1.
 */
#include "common/patterns.h"

#include <cstdio>
#include <cstdlib>

namespace qx::admin {
namespace {

const RE2& compileOrDie(const char* text) {
  RE2::Options opts;
  opts.set_log_errors(false);
  auto* re = new RE2(text, opts);  // lives for the process
  if (!re->ok()) {
    std::fprintf(stderr, "compile pattern %s: %s\n", text, re->error().c_str());
    std::exit(1);
  }
  return *re;
}

}  // namespace

// Unanchored, unlike the name patterns, so it can be searched for inside a longer line; "STEP 2/4"
// captures "2".
const RE2& buildStepPattern = compileOrDie(R"(STEP\s+(\d+)\/4)");
const RE2& validName = compileOrDie("^[a-z0-9][a-z0-9-]{0,62}$");
const RE2& validOwnerDeployID = compileOrDie("^[a-zA-Z0-9][a-zA-Z0-9._-]*$");
const RE2& stateNamePattern = compileOrDie("^[a-z0-9][a-z0-9-]{0,62}$");
// Must stay below stateNamePattern: initialisation runs in file order, and this binds to its
// object.
const RE2& publishSubdomainPattern = stateNamePattern;
const RE2& publishPackageIDPattern = compileOrDie("^[a-z0-9]+(?:[.-][a-z0-9]+)*$");
const RE2& snapshotNamePattern = compileOrDie("^[a-zA-Z0-9][a-zA-Z0-9._-]{0,63}$");
const RE2& validWebshellProviderResourceName = compileOrDie("^[a-z0-9][a-z0-9._-]{0,127}$");

bool matchesWhole(const RE2& pattern, std::string_view text) {
  return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), pattern);
}

bool validInstanceName(std::string_view name) { return matchesWhole(stateNamePattern, name); }

}  // namespace qx::admin
