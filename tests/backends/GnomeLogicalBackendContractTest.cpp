// The backend contract on a real headless mutter in its logical layout mode (its
// scale-monitor-framebuffer feature), where positions are points.

#include <memory>

#include "backends/GnomeHarness.h"

QVD_BACKEND_CONTRACT(gnomeLogical, [] { return std::make_unique<GnomeHarness>(true); });
