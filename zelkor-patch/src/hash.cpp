#include "zelkor/patch/hash.h"

#include <blake3.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "zelkor/common/os.h"

namespace zelkor::patch {

namespace {

using common::Error;

constexpr std::size_t kReadBufferSize = 1 << 20;  // 1 MiB

// "00".."ff": two hex digits per byte value.
constexpr std::array<char, 512> kHexPairs = [] {
  constexpr char digits[] = "0123456789abcdef";
  std::array<char, 512> table{};
  for (std::size_t i = 0; i < 256; ++i) {
    table[2 * i] = digits[i >> 4];
    table[2 * i + 1] = digits[i & 0xF];
  }
  return table;
}();

std::string finish(const blake3_hasher& hasher) {
  std::uint8_t digest[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&hasher, digest, BLAKE3_OUT_LEN);
  std::string text(kHashTextLength, '\0');
  text[0] = 'b';
  text[1] = '3';
  text[2] = ':';
  for (std::size_t i = 0; i < BLAKE3_OUT_LEN; ++i) {
    std::memcpy(&text[3 + 2 * i], &kHexPairs[2 * std::size_t{digest[i]}], 2);
  }
  return text;
}

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// The 1 MiB read buffer of this thread, made and zero-filled on first use and
// kept for the thread's life: hashing many small files would otherwise map,
// clear and unmap a fresh megabyte for each of them. Page-aligned, so the
// kernel copies whole pages into it.
unsigned char* read_buffer() {
  thread_local std::unique_ptr<unsigned char, FreeDeleter> buffer = [] {
    std::unique_ptr<unsigned char, FreeDeleter> b(
        static_cast<unsigned char*>(std::aligned_alloc(4096, kReadBufferSize)));
    if (b) std::memset(b.get(), 0, kReadBufferSize);
    return b;
  }();
  return buffer.get();
}

}  // namespace

std::string hash_bytes(std::string_view bytes) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  return finish(hasher);
}

struct StreamHasher::State {
  blake3_hasher hasher;
};

StreamHasher::StreamHasher() : state_(std::make_unique<State>()) { blake3_hasher_init(&state_->hasher); }
StreamHasher::~StreamHasher() = default;
StreamHasher::StreamHasher(StreamHasher&&) noexcept = default;
StreamHasher& StreamHasher::operator=(StreamHasher&&) noexcept = default;

void StreamHasher::update(std::string_view bytes) { blake3_hasher_update(&state_->hasher, bytes.data(), bytes.size()); }

std::string StreamHasher::finish() const { return zelkor::patch::finish(state_->hasher); }

Result<std::string> hash_file(const fs::path& path) {
  common::FileSystem& files = common::file_system();
  common::File file = ZELKOR_TRY(files.open_for_reading(path));

  unsigned char* buffer = read_buffer();
  if (buffer == nullptr) return std::unexpected(Error::os(ENOMEM));

  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  for (;;) {
    std::size_t n = ZELKOR_TRY(files.read(file, std::span(reinterpret_cast<char*>(buffer), kReadBufferSize)));
    if (n == 0) break;
    blake3_hasher_update(&hasher, buffer, n);
  }
  return finish(hasher);
}

}  // namespace zelkor::patch
