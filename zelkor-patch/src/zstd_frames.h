// Decoding of stored chunk objects (zstd frames), internal to the engine.
#pragma once

#include <cstddef>
#include <memory>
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

// Room a StreamDecoder needs beyond its limit: one whole block, so the
// block that crosses the limit is decoded whole, as decode_bounded does.
extern const std::size_t kStreamRoomSlack;

// Decodes an object piece by piece while its bytes arrive, straight into a
// room of the caller's that stays put (zstd's stable output mode: no window
// buffer of its own, no copy out of one), stopping once `limit` bytes are
// there. The room holds limit + kStreamRoomSlack bytes.
//
// It only speeds up the common case. `decoded_whole` says whether the
// object decoded to exactly the length expected, with every frame
// announcing its length, which is just how decode_bounded takes it in one
// pass per frame: the room then holds what decode_bounded would have put
// there. For anything else (an error of zstd's, a frame cut short, another
// length) the caller decodes the whole object again with decode_bounded,
// whose result and error texts then hold.
class StreamDecoder {
 public:
  StreamDecoder();
  ~StreamDecoder();
  StreamDecoder(const StreamDecoder&) = delete;
  StreamDecoder& operator=(const StreamDecoder&) = delete;

  // Starts a new object.
  void begin(char* room, std::size_t limit);
  // Decodes the object's next bytes; does nothing once it has failed or
  // reached the limit.
  void feed(std::string_view more);
  // Bytes decoded into the room so far (up to limit + kStreamRoomSlack).
  std::size_t decoded() const;
  // True when `object` (every byte fed, in order) decoded to exactly
  // `expected` bytes as decode_bounded would decode it.
  bool decoded_whole(std::string_view object, std::size_t expected) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// One zstd frame holding `bytes`, at the given level, with one compression
// context per thread. Failures are zstd's own texts.
common::Result<std::string> encode_frame(std::string_view bytes, int level);

}  // namespace zelkor::patch
