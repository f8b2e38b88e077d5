// The built-in icon of shell packages without a custom icon: publish/default_icon.png
// (192 x 192, 8-bit RGBA, not interlaced), compiled in by cmake/embed.cmake.
#include "default_icon_embed.h"
#include "publish/publish_shell.h"

namespace qx::admin {

std::string_view defaultAutogenIconPNG() {
  const icon_embed::File& icon = icon_embed::files()[0];
  return std::string_view(reinterpret_cast<const char*>(icon.data), icon.size);
}

}  // namespace qx::admin
