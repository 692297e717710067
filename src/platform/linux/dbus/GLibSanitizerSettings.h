#pragma once

// GLib is not built with the sanitizers. Whatever uses GLib from this library calls this
// once, so that the settings for it (in GLibSanitizerSettings.cpp) are linked in.

namespace platform {

void keepGLibSanitizerSettings();

}  // namespace platform
