#include "zelkor/patch/hash.h"

#include <blake3.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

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

// Closes the descriptor on every path out of hash_file.
class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(int fd) : fd_(fd) {}
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  ~ReadOnlyFile() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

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

Result<std::string> hash_file(const fs::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(Error::os(errno));
  ReadOnlyFile file(fd);

  unsigned char* buffer = read_buffer();
  if (buffer == nullptr) return std::unexpected(Error::os(ENOMEM));

  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  for (;;) {
    ssize_t n = ::read(file.fd(), buffer, kReadBufferSize);
    if (n < 0) {
      // An interrupted call read nothing; asking again is not a retry of a failed read.
      if (errno == EINTR) continue;
      return std::unexpected(Error::os(errno));
    }
    if (n == 0) break;
    blake3_hasher_update(&hasher, buffer, static_cast<std::size_t>(n));
  }
  return finish(hasher);
}

}  // namespace zelkor::patch
