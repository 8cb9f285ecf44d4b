#include "zelkor/common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace zelkor::common {

namespace {

// Closes a descriptor on every path.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the error, for writers.
  Status close() {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return fail(Error::last_os());
    return {};
  }

 private:
  int fd_;
};

Result<int> open_fd(const fs::path& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(Error::last_os());
  return fd;
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_os());
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

bool is_existing_file(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<std::uint64_t> existing_file_size(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(Error::last_os());
  if (!S_ISREG(st.st_mode)) return fail(Error::os(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  return static_cast<std::uint64_t>(st.st_size);
}

Result<std::string> read_file_bytes(const fs::path& path) {
  Fd fd(ZELKOR_TRY(open_fd(path, O_RDONLY)));
  std::string data;
  struct stat st;
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_os());
    }
    if (n == 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  return data;
}

Result<std::string> read_file_text(const fs::path& path) {
  std::string data = ZELKOR_TRY(read_file_bytes(path));
  if (!is_valid_utf8(data)) return fail("stream did not contain valid UTF-8");
  return data;
}

Status write_file(const fs::path& path, std::string_view bytes) {
  Fd fd(ZELKOR_TRY(open_fd(path, O_WRONLY | O_CREAT | O_TRUNC, 0666)));
  ZELKOR_TRY(write_all(fd.get(), bytes));
  return fd.close();
}

fs::path unique_temp_path(const fs::path& target, std::string_view suffix) {
  static std::atomic<std::uint64_t> counter{0};
  fs::path temp = target;
  temp += fmt::format(".{}.{}.{}", ::getpid(), counter.fetch_add(1, std::memory_order_relaxed), suffix);
  return temp;
}

Status write_file_replace(const fs::path& path, std::string_view bytes) {
  fs::path temp = unique_temp_path(path, "tmp");
  if (auto written = write_file(temp, bytes); !written) {
    ::unlink(temp.c_str());
    return written;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    Error error = Error::last_os();
    ::unlink(temp.c_str());
    return fail(std::move(error));
  }
  return {};
}

Status create_dirs(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return fail(Error::os(ec.value()));
  return {};
}

bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    // Fast path over ASCII, eight bytes at a time.
    while (end - p >= 8) {
      std::uint64_t word;
      __builtin_memcpy(&word, p, 8);
      if (word & 0x8080808080808080ULL) break;
      p += 8;
    }
    if (p >= end) break;
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int extra;
    std::uint32_t min;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      extra = 1, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, min = 0x10000, cp = c & 0x07;
    } else {
      return false;
    }
    if (end - p <= extra) return false;
    for (int i = 1; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    p += extra + 1;
  }
  return true;
}

}  // namespace zelkor::common
