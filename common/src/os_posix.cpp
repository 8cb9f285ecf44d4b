// The POSIX implementation of os.h: the one product source outside the
// launcher's platform and shell layers that includes system headers.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include "zelkor/common/os.h"

namespace zelkor::common {

namespace {

// Opens with the flags every open of ours shares.
Result<File> open_file(const fs::path& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(Error::last_os());
  return File(fd);
}

fs::file_type file_type_of(mode_t mode) {
  if (S_ISREG(mode)) return fs::file_type::regular;
  if (S_ISDIR(mode)) return fs::file_type::directory;
  if (S_ISLNK(mode)) return fs::file_type::symlink;
  if (S_ISBLK(mode)) return fs::file_type::block;
  if (S_ISCHR(mode)) return fs::file_type::character;
  if (S_ISFIFO(mode)) return fs::file_type::fifo;
  if (S_ISSOCK(mode)) return fs::file_type::socket;
  return fs::file_type::unknown;
}

FileStatus status_of(const struct stat& st) {
  return FileStatus{file_type_of(st.st_mode), st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0};
}

// A folder opened for reading its entries, never through a link.
Result<File> open_folder_at(int parent, const char* name) {
  int fd;
  do {
    fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(Error::last_os());
  return File(fd);
}

// The entries of an open folder; the handle stays open and owned by `folder`.
Result<std::vector<DirEntry>> read_entries(const File& folder) {
  // fdopendir takes the descriptor over: it reads a duplicate of its own.
  int fd = ::fcntl(folder.handle(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return fail(Error::last_os());
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    Error error = Error::last_os();
    ::close(fd);
    return fail(std::move(error));
  }
  std::vector<DirEntry> entries;
  int error = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      error = errno;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    fs::file_type type = fs::file_type::unknown;
    if (entry->d_type != DT_UNKNOWN) {
      type = file_type_of(DTTOIF(entry->d_type));
    } else {
      // Some file systems do not report the type in the entry.
      struct stat st;
      if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) type = file_type_of(st.st_mode);
    }
    entries.push_back(DirEntry{std::string(name), type});
  }
  ::closedir(dir);
  if (error != 0) return fail(Error::os(error));
  return entries;
}

Status remove_entries(const File& folder);

// Removes one entry of an open folder: a folder with what it holds, anything
// else as itself. `as_folder` is what the entry was when it was listed; when
// it has changed since, it is removed as what it now is, once.
Status remove_entry(const File& folder, const std::string& name, bool as_folder, bool retried = false) {
  if (as_folder) {
    auto inner = open_folder_at(folder.handle(), name.c_str());
    if (inner) {
      ZELKOR_TRY(remove_entries(*inner));
      if (::unlinkat(folder.handle(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        return fail(Error::last_os());
      }
      return {};
    }
    const int code = inner.error().os_code();
    if (code == ENOENT) return {};
    // No longer a folder (or a link now): removed as itself.
    if (code != ENOTDIR && code != ELOOP) return fail(std::move(inner).error());
  }
  if (::unlinkat(folder.handle(), name.c_str(), 0) == 0 || errno == ENOENT) return {};
  if (errno == EISDIR && !retried) return remove_entry(folder, name, true, true);
  return fail(Error::last_os());
}

// Empties the open folder, depth first, every step relative to a handle of
// the folder it acts in, so that no name swapped for a link meanwhile can
// lead the removal outside.
Status remove_entries(const File& folder) {
  const std::vector<DirEntry> entries = ZELKOR_TRY(read_entries(folder));
  for (const DirEntry& entry : entries) {
    ZELKOR_TRY(remove_entry(folder, entry.name, entry.type == fs::file_type::directory));
  }
  return {};
}

class PosixFileSystem final : public FileSystem {
 public:
  Result<File> open_for_reading(const fs::path& path) override { return open_file(path, O_RDONLY); }

  Result<File> create_new(const fs::path& path) override {
    return open_file(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
  }

  Result<File> create_or_truncate(const fs::path& path) override {
    return open_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  }

  Result<std::size_t> read(File& file, std::span<char> into) override {
    for (;;) {
      ssize_t n = ::read(file.handle(), into.data(), into.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      // An interrupted call read nothing; asking again is not a retry of a failed read.
      if (errno != EINTR) return fail(Error::last_os());
    }
  }

  Result<std::size_t> read_at(const File& file, std::uint64_t offset, std::span<char> into) override {
    for (;;) {
      ssize_t n = ::pread(file.handle(), into.data(), into.size(), static_cast<off_t>(offset));
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return fail(Error::last_os());
    }
  }

  Status write_all(File& file, std::string_view bytes) override {
    while (!bytes.empty()) {
      ssize_t n = ::write(file.handle(), bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(Error::last_os());
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  Result<std::uint64_t> size(const File& file) override {
    struct stat st;
    if (::fstat(file.handle(), &st) != 0) return fail(Error::last_os());
    return st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  }

  Status close(File& file) override {
    int fd = file.release();
    // Linux releases the descriptor even when close fails, so it is never retried.
    if (fd >= 0 && ::close(fd) != 0) return fail(Error::last_os());
    return {};
  }

  Status rename(const fs::path& from, const fs::path& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(Error::last_os());
    return {};
  }

  Status remove(const fs::path& path) override {
    if (::unlink(path.c_str()) != 0) return fail(Error::last_os());
    return {};
  }

  Status create_dir(const fs::path& path) override {
    if (::mkdir(path.c_str(), 0777) != 0) return fail(Error::last_os());
    return {};
  }

  Status create_dirs(const fs::path& path) override {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) return fail(Error::os(ec.value()));
    return {};
  }

  Result<std::vector<DirEntry>> list_dir(const fs::path& dir) override {
    File folder = ZELKOR_TRY(open_folder_at(AT_FDCWD, dir.c_str()));
    return read_entries(folder);
  }

  Status remove_tree(const fs::path& path) override {
    auto folder = open_folder_at(AT_FDCWD, path.c_str());
    if (!folder) {
      const int code = folder.error().os_code();
      if (code == ENOENT) return {};
      // Not a folder, or a link: removed as itself.
      if (code != ENOTDIR && code != ELOOP) return fail(std::move(folder).error());
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(Error::last_os());
      return {};
    }
    ZELKOR_TRY(remove_entries(*folder));
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return fail(Error::last_os());
    return {};
  }

  Result<FileStatus> status(const fs::path& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return fail(Error::last_os());
    return status_of(st);
  }

  Result<FileStatus> symlink_status(const fs::path& path) override {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return fail(Error::last_os());
    return status_of(st);
  }
};

PosixFileSystem system_instance;
std::atomic<FileSystem*> current_instance{&system_instance};

}  // namespace

File::File(File&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(handle_);
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

File::~File() {
  if (handle_ >= 0) ::close(handle_);
}

File::Handle File::release() noexcept { return std::exchange(handle_, -1); }

FileSystem& system_file_system() { return system_instance; }

FileSystem& file_system() { return *current_instance.load(std::memory_order_acquire); }

ScopedFileSystem::ScopedFileSystem(FileSystem& replacement)
    : previous_(current_instance.exchange(&replacement, std::memory_order_acq_rel)) {}

ScopedFileSystem::~ScopedFileSystem() { current_instance.store(previous_, std::memory_order_release); }

std::string os_error_text(int code) {
  char buffer[256];
  // GNU strerror_r returns the message, which may or may not live in buffer.
  return strerror_r(code, buffer, sizeof buffer);
}

ProcessId current_process_id() { return static_cast<ProcessId>(::getpid()); }

void set_current_thread_name(std::string_view name) {
  // Linux takes at most 15 bytes and a terminating zero.
  char text[16] = {};
  std::memcpy(text, name.data(), std::min(name.size(), sizeof text - 1));
  ::pthread_setname_np(::pthread_self(), text);
}

namespace {

struct ThreadStart {
  std::string_view name;
  const std::function<void()>* body;
};

void* thread_main(void* data) {
  auto* start = static_cast<ThreadStart*>(data);
  set_current_thread_name(start->name);
  (*start->body)();
  return nullptr;
}

}  // namespace

Status run_on_new_thread(std::string_view name, std::size_t stack_size, const std::function<void()>& body) {
  ThreadStart start{name, &body};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  int error = pthread_attr_setstacksize(&attributes, stack_size);
  pthread_t thread{};
  if (error == 0) error = pthread_create(&thread, &attributes, &thread_main, &start);
  pthread_attr_destroy(&attributes);
  if (error != 0) return fail(Error::os(error));
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace zelkor::common
