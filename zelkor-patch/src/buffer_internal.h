// The engine's reusable byte buffer: made as large as it is asked for, kept
// from one use to the next, and never zero-filled when it grows.
#pragma once

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>

#include "zelkor/common/error.h"
#include "zelkor/common/os.h"

namespace zelkor::patch {

class Buffer {
 public:
  // Room for at least `size` bytes; what the buffer held is not kept.
  char* reserve(std::size_t size) {
    if (size > capacity_) {
      data_ = std::make_unique_for_overwrite<char[]>(size);
      capacity_ = size;
    }
    return data_.get();
  }
  // Room for at least `size` bytes, keeping the first `keep` bytes.
  char* grow(std::size_t size, std::size_t keep) {
    if (size > capacity_) {
      auto bigger = std::make_unique_for_overwrite<char[]>(size);
      if (keep > 0) std::memcpy(bigger.get(), data_.get(), keep);
      data_ = std::move(bigger);
      capacity_ = size;
    }
    return data_.get();
  }
  char* data() const { return data_.get(); }
  std::size_t capacity() const { return capacity_; }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
};

// Reads a whole file into `buffer`, which it grows as needed; returns its length.
inline common::Result<std::size_t> read_whole(const std::filesystem::path& path, Buffer& buffer) {
  common::FileSystem& disk = common::file_system();
  common::File file = ZELKOR_TRY(disk.open_for_reading(path));
  const std::uint64_t size = ZELKOR_TRY(disk.size(file));
  // One byte more than the length, so that reaching the end takes no second buffer.
  std::size_t want = size > 0 ? static_cast<std::size_t>(size) + 1 : 4096;
  buffer.reserve(want);
  std::size_t length = 0;
  for (;;) {
    if (length == buffer.capacity()) buffer.grow(buffer.capacity() * 2, length);
    const std::size_t n =
        ZELKOR_TRY(disk.read(file, std::span<char>(buffer.data() + length, buffer.capacity() - length)));
    if (n == 0) return length;
    length += n;
  }
}

}  // namespace zelkor::patch
