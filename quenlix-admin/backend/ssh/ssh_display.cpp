/*
 * Reduces a configured host value to the form shown in SSH commands, by trimming, dropping
 * brackets and port, then bracketing again whatever still contains a colon.
 */
#include "ssh/ssh_display.h"

#include <qx/stream.hpp>
#include <qx/text.hpp>

namespace qx::admin {
namespace {
std::string_view trimBrackets(std::string_view v) {
  while (!v.empty() && (v.front() == '[' || v.front() == ']')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '[' || v.back() == ']')) v.remove_suffix(1);
  return v;
}
}  // namespace

std::string normalizeSSHHost(std::string_view value) {
  std::string_view v = qx::trim_space(value);
  if (v.empty()) return "";
  // "[v6]:port": the address inside the brackets is the host.
  if (v.front() == '[') {
    // For "[fe80::1]:22" the match is at index 8, so seven characters from index 1 remain:
    // "fe80::1".
    auto close = v.find("]:");
    if (close != std::string_view::npos && close + 2 < v.size()) v = v.substr(1, close - 1);
  }
  std::string host(trimBrackets(v));
  try {
    auto [h, port] = qx::split_host_port(host);
    // "box.example:2222" becomes "box.example"; a value that cannot be split keeps its text.
    if (!port.empty()) host = h;
  } catch (const std::exception&) {
  }
  host = std::string(trimBrackets(host));
  if (host.empty()) return "";
  if (host.find(':') != std::string::npos) return "[" + host + "]";
  return host;
}

std::string resolveDisplaySSHHost() { return normalizeSSHHost(qx::env("MORVITH_BOX_DOMAIN")); }

}  // namespace qx::admin
