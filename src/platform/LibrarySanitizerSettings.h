#pragma once

// GLib, libX11 and libXrandr are not built with the sanitizers. Whatever uses one of them
// calls this once, so that the settings for them (in LibrarySanitizerSettings.cpp) are
// linked in.

namespace platform {

void keepLibrarySanitizerSettings();

}  // namespace platform
