// The built-in configuration of the desktop program `ostrel`: its identity,
// its two windows, the access list of the framework operations its pages
// may invoke, the local-file scope, the asset table of its pages and the
// default window icon. Compiled in; nothing of it is read at run time.
#pragma once

#include <cstdint>
#include <vector>

#include "framework/framework.h"

namespace app {

// The whole configuration, handed to framework::run.
const framework::Config& config();

// The pages' build output, one Brotli stream per file (generated at build
// time from ui/).
framework::AssetTable asset_table();

// The default window icon: 16 x 16 straight RGBA, rows top to bottom.
std::vector<std::uint8_t> window_icon_rgba();

}  // namespace app
