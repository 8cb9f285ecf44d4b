#include "zstd_frames.h"

// For the stable output mode and ZSTD_findDecompressedSize.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <memory>

namespace zelkor::patch {

namespace {

struct DecoderFree {
  void operator()(ZSTD_DCtx* ctx) const { ZSTD_freeDCtx(ctx); }
};
struct EncoderFree {
  void operator()(ZSTD_CCtx* ctx) const { ZSTD_freeCCtx(ctx); }
};

}  // namespace

common::Result<std::size_t> decode_bounded(std::string_view input, char* out, std::size_t limit) {
  thread_local std::unique_ptr<ZSTD_DCtx, DecoderFree> decoder(ZSTD_createDCtx());
  if (!decoder) return common::fail("Allocation error : not enough memory");
  ZSTD_DCtx_reset(decoder.get(), ZSTD_reset_session_only);
  if (input.empty()) return std::size_t{0};  // an empty object holds no bytes
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  ZSTD_outBuffer output{out, limit, 0};
  for (;;) {
    const std::size_t rest = ZSTD_decompressStream(decoder.get(), &output, &in);
    if (ZSTD_isError(rest)) return common::fail(ZSTD_getErrorName(rest));
    if (output.pos == output.size) return output.pos;
    if (in.pos == in.size) {
      // The output still has room, so the decoder flushed all it could: a
      // frame that wants more input was cut short.
      if (rest != 0) return common::fail("incomplete frame");
      return output.pos;
    }
  }
}

const std::size_t kStreamRoomSlack = ZSTD_BLOCKSIZE_MAX;

struct StreamDecoder::State {
  std::unique_ptr<ZSTD_DCtx, DecoderFree> decoder{ZSTD_createDCtx()};
  ZSTD_outBuffer out{nullptr, 0, 0};
  std::size_t limit = 0;
  std::size_t last_hint = 0;  // zstd's last return: 0 at the end of a frame
  // A context that could not be made or set up leaves every object failed,
  // so each takes the long way.
  bool usable = false;
  bool failed = true;
};

StreamDecoder::StreamDecoder() : state_(std::make_unique<State>()) {
  state_->usable =
      state_->decoder && !ZSTD_isError(ZSTD_DCtx_setParameter(state_->decoder.get(), ZSTD_d_stableOutBuffer, 1));
}

StreamDecoder::~StreamDecoder() = default;

void StreamDecoder::begin(char* room, std::size_t limit) {
  State& s = *state_;
  s.out = ZSTD_outBuffer{room, limit + kStreamRoomSlack, 0};
  s.limit = limit;
  s.last_hint = 0;
  s.failed = !s.usable;
  // A new session; the stable output mode, a parameter, stays set.
  if (s.usable) ZSTD_DCtx_reset(s.decoder.get(), ZSTD_reset_session_only);
}

void StreamDecoder::feed(std::string_view more) {
  State& s = *state_;
  ZSTD_inBuffer in{more.data(), more.size(), 0};
  while (!s.failed && s.out.pos < s.limit && in.pos < in.size) {
    const std::size_t in_before = in.pos;
    const std::size_t out_before = s.out.pos;
    const std::size_t hint = ZSTD_decompressStream(s.decoder.get(), &s.out, &in);
    if (ZSTD_isError(hint) || (in.pos == in_before && s.out.pos == out_before)) {
      s.failed = true;
      return;
    }
    s.last_hint = hint;
  }
}

std::size_t StreamDecoder::decoded() const { return state_->out.pos; }

bool StreamDecoder::decoded_whole(std::string_view object, std::size_t expected) const {
  const State& s = *state_;
  if (s.failed || s.out.pos != expected || s.last_hint != 0) return false;
  if (object.empty()) return expected == 0;
  // Every frame announces its length and the lengths add up: decode_bounded
  // then decodes each frame in one pass into a room that fits it, as here.
  return ZSTD_findDecompressedSize(object.data(), object.size()) == expected;
}

common::Result<std::string> encode_frame(std::string_view bytes, int level) {
  thread_local std::unique_ptr<ZSTD_CCtx, EncoderFree> encoder(ZSTD_createCCtx());
  if (!encoder) return common::fail("Allocation error : not enough memory");
  std::string frame(ZSTD_compressBound(bytes.size()), '\0');
  const std::size_t n = ZSTD_compressCCtx(encoder.get(), frame.data(), frame.size(), bytes.data(), bytes.size(), level);
  if (ZSTD_isError(n)) return common::fail(ZSTD_getErrorName(n));
  frame.resize(n);
  return frame;
}

}  // namespace zelkor::patch
