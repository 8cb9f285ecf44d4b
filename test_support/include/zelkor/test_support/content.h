// Content for the patch engine's tests: zstd frames and manifests made in
// memory. Header-only, for the test programs that link the patch engine and
// zstd already.
#pragma once

#include <gtest/gtest.h>
#include <zstd.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelkor/patch/manifest.h"

namespace zelkor::test_support {

// One zstd frame holding `bytes`, as the publisher would make it.
inline std::string zstd_frame(std::string_view bytes, int level = 3) {
  std::string frame(ZSTD_compressBound(bytes.size()), '\0');
  const std::size_t n = ZSTD_compress(frame.data(), frame.size(), bytes.data(), bytes.size(), level);
  EXPECT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
  frame.resize(ZSTD_isError(n) ? 0 : n);
  return frame;
}

// A manifest of `files` on channel "live", build "build-{version}", chunks
// under http://127.0.0.1/content, started by "Game.exe".
inline patch::Manifest manifest_of(std::vector<patch::ManifestFile> files, std::string version = "1.0.0") {
  patch::Manifest m;
  m.format_version = 1;
  m.channel = "live";
  m.version = std::move(version);
  m.build_id = "build-" + m.version;
  m.chunk_base_url = "http://127.0.0.1/content";
  m.files = std::move(files);
  m.launch.exe = "Game.exe";
  return m;
}

}  // namespace zelkor::test_support
