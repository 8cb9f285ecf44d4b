// Content hashes: every chunk id, file hash and manifest hash is a hash text,
// "b3:" followed by the 64 lower-case hex digits of the content's BLAKE3 hash
// (plain mode, 32-byte output). Hash texts are compared as whole strings, byte
// for byte: nothing is trimmed or case-folded.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "zelkor/common/error.h"

namespace zelkor::patch {

namespace fs = std::filesystem;
using common::Result;

// Length of every hash text: the "b3:" prefix and 64 hex digits.
inline constexpr std::size_t kHashTextLength = 67;

// The hash text of bytes held in memory.
std::string hash_bytes(std::string_view bytes);

// The hash text of bytes given piece by piece: the same text as hash_bytes
// of all the pieces joined.
class StreamHasher {
 public:
  StreamHasher();
  ~StreamHasher();
  StreamHasher(StreamHasher&&) noexcept;
  StreamHasher& operator=(StreamHasher&&) noexcept;

  void update(std::string_view bytes);
  std::string finish() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The hash text of a file's whole content, streamed from disk through one
// 1 MiB buffer. The file must exist (nothing is created); other openers may
// keep reading, writing or deleting it meanwhile. A failure is the operating
// system's error itself, "{message} (os error {code})", with no context added.
Result<std::string> hash_file(const fs::path& path);

}  // namespace zelkor::patch
