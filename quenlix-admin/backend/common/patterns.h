// Name patterns shared by the admin service. Built once before main runs and
// read-only afterwards, so any thread may use them without locking.
#pragma once

#include <re2/re2.h>

#include <string_view>

namespace qx::admin {

extern const RE2& buildStepPattern;
extern const RE2& validName;
extern const RE2& validOwnerDeployID;
extern const RE2& stateNamePattern;
// Same compiled object as stateNamePattern.
extern const RE2& publishSubdomainPattern;
extern const RE2& publishPackageIDPattern;
extern const RE2& snapshotNamePattern;
extern const RE2& validWebshellProviderResourceName;

// True when the pattern matches the whole text. "$" is the end of the text,
// so a trailing line feed never matches.
bool matchesWhole(const RE2& pattern, std::string_view text);

// Whole match of stateNamePattern.
bool validInstanceName(std::string_view name);

}  // namespace qx::admin
