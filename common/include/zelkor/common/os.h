// The operating system behind one interface: the file operations and thread
// helpers the product uses. Everything above this layer names files by
// std::filesystem::path and never sees a system header; the POSIX
// implementation lives in os_posix.cpp alone.
//
// Every failure is the operating system's own text ("{message} (os error {code})",
// Error::os). Interrupted calls are retried inside the layer; callers never see EINTR.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelkor/common/error.h"

namespace zelkor::common {

namespace fs = std::filesystem;

// An open file: owns the system's handle and closes it on every path. Move-only.
// Reads and writes go through FileSystem, so a test can make any of them fail.
class File {
 public:
  // The descriptor on POSIX systems.
  using Handle = int;

  File() = default;
  explicit File(Handle handle) noexcept : handle_(handle) {}
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  // Closes the handle if still open, ignoring errors (fine for readers;
  // writers call FileSystem::close to learn whether their bytes reached the disk).
  ~File();

  bool is_open() const { return handle_ >= 0; }
  Handle handle() const { return handle_; }
  // Gives up ownership without closing.
  Handle release() noexcept;

 private:
  Handle handle_ = -1;
};

// What a metadata read reports.
struct FileStatus {
  fs::file_type type = fs::file_type::none;
  // The length of a regular file; unspecified for other types.
  std::uint64_t size = 0;
};

// One entry of a folder: its name and what it is, links not followed (a link
// is fs::file_type::symlink, whatever it leads to).
struct DirEntry {
  std::string name;
  fs::file_type type = fs::file_type::none;
};

// The file operations, one virtual call each. Calls on different files may run
// on any threads at once; the implementation keeps no state of its own.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Opens an existing file for reading, links followed.
  virtual Result<File> open_for_reading(const fs::path& path) = 0;
  // Creates a new file for writing (mode 0666 before the umask). Never opens
  // anything that exists at the path, and never goes through a link, even one
  // that leads nowhere: those fail with EEXIST ("File exists (os error 17)").
  virtual Result<File> create_new(const fs::path& path) = 0;
  // Opens the file for writing, creating it or cutting it to length zero. Links are followed.
  virtual Result<File> create_or_truncate(const fs::path& path) = 0;

  // Reads up to `into.size()` bytes at the file's position; 0 at the end.
  virtual Result<std::size_t> read(File& file, std::span<char> into) = 0;
  // Reads up to `into.size()` bytes at `offset`, leaving the position alone; 0 at the end.
  virtual Result<std::size_t> read_at(const File& file, std::uint64_t offset, std::span<char> into) = 0;
  // Writes every byte at the file's position.
  virtual Status write_all(File& file, std::string_view bytes) = 0;
  // The open file's current length.
  virtual Result<std::uint64_t> size(const File& file) = 0;
  // Closes now and reports the error, for writers. The handle is released even on failure.
  virtual Status close(File& file) = 0;

  // Renames `from` over `to` in one step (both in the same file system).
  virtual Status rename(const fs::path& from, const fs::path& to) = 0;
  // Removes a file, or a link itself (never what it leads to). Not a folder.
  virtual Status remove(const fs::path& path) = 0;
  // Creates one folder; its parent must exist, and EEXIST when anything is at the path.
  virtual Status create_dir(const fs::path& path) = 0;
  // Creates the folder and every missing ancestor; an existing folder is fine.
  virtual Status create_dirs(const fs::path& path) = 0;

  // The entries of the folder `dir`, without "." and "..", in no particular
  // order. A link at `dir` itself is not followed: that fails (ENOTDIR).
  virtual Result<std::vector<DirEntry>> list_dir(const fs::path& dir) = 0;
  // Removes what is at `path`: a folder with everything beneath it, anything
  // else (a file, a link, a FIFO) as itself. Never follows a link, at `path`
  // or beneath it: a link is removed as a link. Nothing at `path` is
  // success. Stops at the first error and returns it.
  virtual Status remove_tree(const fs::path& path) = 0;

  // Metadata with links followed (ENOENT for a link that leads nowhere).
  virtual Result<FileStatus> status(const fs::path& path) = 0;
  // Metadata of the path itself: a link reports fs::file_type::symlink.
  virtual Result<FileStatus> symlink_status(const fs::path& path) = 0;
};

// The operating system's own implementation.
FileSystem& system_file_system();

// The implementation in use: the system's, unless a ScopedFileSystem has replaced it.
FileSystem& file_system();

// For tests: makes `replacement` the process-wide file system for this scope,
// then restores the previous one. Install it before the code under test starts
// threads that touch files, and keep `replacement` alive for the whole scope.
class ScopedFileSystem {
 public:
  explicit ScopedFileSystem(FileSystem& replacement);
  ScopedFileSystem(const ScopedFileSystem&) = delete;
  ScopedFileSystem& operator=(const ScopedFileSystem&) = delete;
  ~ScopedFileSystem();

 private:
  FileSystem* previous_;
};

// The system's message for an error number, without the code ("No such file or directory").
std::string os_error_text(int code);

// This process's id.
using ProcessId = std::int32_t;
ProcessId current_process_id();

// Names the calling thread for debuggers and `top` (the system may cut it short: 15 bytes on Linux).
void set_current_thread_name(std::string_view name);

// Runs `body` on a new thread with a stack of `stack_size` bytes, named `name`,
// and waits for it to finish. Fails (with the system's error) only when the
// thread cannot be created, in which case `body` never runs.
Status run_on_new_thread(std::string_view name, std::size_t stack_size, const std::function<void()>& body);

}  // namespace zelkor::common
