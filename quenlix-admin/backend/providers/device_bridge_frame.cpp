// The device-bridge frame page's text: providers/device_bridge_frame.html, compiled in by
// cmake/embed.cmake.
#include "device_bridge_frame_embed.h"

#include <string_view>

namespace qx::admin {

std::string_view webshellVostrelProviderFrameTemplateText() {
  const frame_embed::File& page = frame_embed::files()[0];
  return std::string_view(reinterpret_cast<const char*>(page.data), page.size);
}

}  // namespace qx::admin
