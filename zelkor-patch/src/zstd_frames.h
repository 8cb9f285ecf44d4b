// Decoding of stored chunk objects (zstd frames), internal to the engine.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "zelkor/common/error.h"

namespace zelkor::patch {

// Decodes every frame of `input` into `out`, stopping once `limit` bytes are
// there: the result is the decoded length, `limit` when the object holds at
// least that many bytes. An empty object holds no bytes. Each thread keeps
// one decoding context for its life. Failures are zstd's own texts
// ("incomplete frame" for a frame cut short).
common::Result<std::size_t> decode_bounded(std::string_view input, char* out, std::size_t limit);

// One zstd frame holding `bytes`, at the given level, with one compression
// context per thread. Failures are zstd's own texts.
common::Result<std::string> encode_frame(std::string_view bytes, int level);

}  // namespace zelkor::patch
