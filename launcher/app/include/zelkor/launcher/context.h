// The launcher's compiled-in configuration: build_context turns the constants
// below and the embedded page into the AppContext that the shell runs from.
#pragma once

#include <cstdint>
#include <string_view>

#include "zelkor/commands/app_handle.h"
#include "zelkor/common/error.h"
#include "zelkor/shell/context.h"

namespace zelkor::launcher {

inline constexpr std::string_view kProductName = "Zelkor Launcher";
inline constexpr std::string_view kVersion = "0.0.1";
// Names the application data folder: the services' own identifier, so that
// the shell's path service and theirs find the same folder.
inline constexpr std::string_view kIdentifier = commands::kAppIdentifier;
inline constexpr std::string_view kDevServerUrl = "http://localhost:1420/";

// A development build (CMake option ZELKOR_DEV_PAGE_SERVER) loads its page
// from the development server, so that a change to the page shows without
// rebuilding; the shipped build serves the embedded page.
#ifndef ZELKOR_DEV_PAGE_SERVER
#define ZELKOR_DEV_PAGE_SERVER 0
#endif
inline constexpr bool kDevPageServer = ZELKOR_DEV_PAGE_SERVER != 0;

// The default window icon: 256 x 256 RGBA, rows from the top, fully opaque;
// black with a silver (192, 192, 192) disc of radius 88 centred at (128, 128).
// A pixel belongs to the disc when its centre (x + 0.5, y + 0.5) lies within
// the radius, so the disc is symmetric about the image's centre.
inline constexpr std::uint32_t kIconSize = 256;
inline constexpr std::uint32_t kIconDiscRadius = 88;
inline constexpr unsigned char kIconSilver = 192;

// The icon's pixels, in the program's read-only data.
shell::Icon default_window_icon();

// The application context: the shell's configuration with the window "main",
// the package information, the default window icon, the page's permission set
// and the asset table (taken over as it is). Depends on nothing but its
// argument; fails only if one of the constants does not parse (a URL, the
// semantic version or the window pattern), which the caller treats as fatal.
common::Result<shell::AppContext> build_context(shell::EmbeddedAssets assets);

}  // namespace zelkor::launcher
