// A file system for disk-fault tests: it passes every call to the system's
// own, except the calls a test has chosen to fail with an errno of its choice
// (ENOSPC, EIO, EACCES, ...), and it counts the calls of each operation.
//
//   FaultyFileSystem disk;
//   disk.fail({.op = FileOp::rename, .error = ENOSPC, .path_contains = "state"});
//   common::ScopedFileSystem use(disk);
//
// A failed call does nothing and answers Error::os(error), except close, which
// still releases the handle (as the system's close does when it fails).
// Safe to call from any threads at once.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelkor/common/os.h"

namespace zelkor::test_support {

namespace fs = std::filesystem;

// One value per FileSystem operation.
enum class FileOp {
  open_for_reading,
  create_new,
  create_or_truncate,
  read,
  read_at,
  write_all,
  size,
  close,
  rename,
  remove,
  create_dir,
  create_dirs,
  list_dir,
  remove_tree,
  status,
  symlink_status,
};
inline constexpr std::size_t kFileOpCount = 16;

// The operation's name as written above ("write_all"), for test names.
std::string_view file_op_name(FileOp op);

// Which calls fail, and how.
struct Fault {
  FileOp op;
  // The errno the call fails with.
  int error;
  // Only calls whose path contains this text (either path of a rename; for
  // calls on an open file, the path it was opened by). Empty: every path.
  std::string path_contains;
  // Only the Nth matching call, counted from 1 since the fault was added.
  // Unset: every matching call.
  std::optional<int> nth;
};

class FaultyFileSystem final : public common::FileSystem {
 public:
  explicit FaultyFileSystem(common::FileSystem& real = common::system_file_system()) : real_(real) {}

  // Adds a fault; several may be armed at once, the first that matches wins.
  void fail(Fault fault);
  // Disarms every fault (the counts stay).
  void clear();
  // Calls of the operation so far, failed ones included.
  int calls(FileOp op) const;
  // Calls failed so far by the faults.
  int failures() const;

  common::Result<common::File> open_for_reading(const fs::path& path) override;
  common::Result<common::File> create_new(const fs::path& path) override;
  common::Result<common::File> create_or_truncate(const fs::path& path) override;
  common::Result<std::size_t> read(common::File& file, std::span<char> into) override;
  common::Result<std::size_t> read_at(const common::File& file, std::uint64_t offset, std::span<char> into) override;
  common::Status write_all(common::File& file, std::string_view bytes) override;
  common::Result<std::uint64_t> size(const common::File& file) override;
  common::Status close(common::File& file) override;
  common::Status rename(const fs::path& from, const fs::path& to) override;
  common::Status remove(const fs::path& path) override;
  common::Status create_dir(const fs::path& path) override;
  common::Status create_dirs(const fs::path& path) override;
  common::Result<std::vector<common::DirEntry>> list_dir(const fs::path& dir) override;
  common::Status remove_tree(const fs::path& path) override;
  common::Result<common::FileStatus> status(const fs::path& path) override;
  common::Result<common::FileStatus> symlink_status(const fs::path& path) override;

 private:
  struct Armed {
    Fault fault;
    int matched = 0;
  };

  // Counts the call and answers the errno it must fail with, or 0.
  int check(FileOp op, const fs::path& path, const fs::path* other = nullptr);
  int check(FileOp op, const common::File& file);
  common::Result<common::File> opened(const fs::path& path, common::Result<common::File> file);

  common::FileSystem& real_;
  mutable std::mutex mutex_;
  std::vector<Armed> faults_;
  std::array<int, kFileOpCount> calls_{};
  int failures_ = 0;
  // The path each open file was opened by, for faults on reads and writes.
  std::map<common::File::Handle, fs::path> open_paths_;
};

}  // namespace zelkor::test_support
