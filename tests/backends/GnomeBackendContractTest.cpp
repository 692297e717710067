// The backend contract on a real headless mutter in GNOME's default layout mode, where
// positions are pixels and scales whole.

#include <memory>

#include "backends/GnomeHarness.h"

QVD_BACKEND_CONTRACT(gnome, [] { return std::make_unique<GnomeHarness>(false); });
