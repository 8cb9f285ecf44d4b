#include "zstd_frames.h"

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
