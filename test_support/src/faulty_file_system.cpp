/*
 * Wraps a real file system and makes chosen operations fail with an OS error code, so tests can
 * reach error paths. Each operation first goes through check, which counts the call and walks the
 * armed faults. On a hit, most operations return Error::os of the fault's code without calling
 * real_, and close still closes. Otherwise the call is forwarded to real_. Operations on an open
 * File find their path in open_paths_, a map from handle to the path it was opened with, filled by
 * opened and emptied by close, so faults can match reads and writes by path too. One mutex guards
 * the faults, the counters and the map.
 */
#include "zelkor/test_support/faulty_file_system.h"

namespace zelkor::test_support {

using common::Error;
using common::File;
using common::FileStatus;
using common::Result;
using common::Status;

// Names for messages; a value outside the listed enumerators falls through to "unknown".
std::string_view file_op_name(FileOp op) {
  switch (op) {
    case FileOp::open_for_reading:
      return "open_for_reading";
    case FileOp::create_new:
      return "create_new";
    case FileOp::create_or_truncate:
      return "create_or_truncate";
    case FileOp::read:
      return "read";
    case FileOp::read_at:
      return "read_at";
    case FileOp::write_all:
      return "write_all";
    case FileOp::size:
      return "size";
    case FileOp::close:
      return "close";
    case FileOp::rename:
      return "rename";
    case FileOp::remove:
      return "remove";
    case FileOp::create_dir:
      return "create_dir";
    case FileOp::create_dirs:
      return "create_dirs";
    case FileOp::list_dir:
      return "list_dir";
    case FileOp::remove_tree:
      return "remove_tree";
    case FileOp::status:
      return "status";
    case FileOp::symlink_status:
      return "symlink_status";
  }
  return "unknown";
}

void FaultyFileSystem::fail(Fault fault) {
  std::lock_guard lock(mutex_);
  // A fault stays armed until clear and keeps its own count of matching calls, which nth is
  // checked against.
  faults_.push_back(Armed{std::move(fault)});
}

void FaultyFileSystem::clear() {
  std::lock_guard lock(mutex_);
  // Only disarms faults; the per-op call counts and the failure total keep counting from where
  // they were.
  faults_.clear();
}

int FaultyFileSystem::calls(FileOp op) const {
  std::lock_guard lock(mutex_);
  // The enumerator's value indexes the counter array directly, so every FileOp needs a slot in
  // calls_.
  return calls_[static_cast<std::size_t>(op)];
}

int FaultyFileSystem::failures() const {
  std::lock_guard lock(mutex_);
  return failures_;
}

// Counts the call, then tries faults in the order they were armed and returns the code of the
// first one that fires; 0 means go ahead. A fault matches when its op is this one and its
// path_contains is empty or found in path or, for rename, in other. Each match advances that
// fault's count. With nth 2 the first matching call passes, the second fails and every later one
// passes again; with no nth every match fails.
int FaultyFileSystem::check(FileOp op, const fs::path& path, const fs::path* other) {
  std::lock_guard lock(mutex_);
  ++calls_[static_cast<std::size_t>(op)];
  // Plain substring search on the native path text, not a match by component: "a.pak" also matches
  // "data/a.pak.tmp".
  auto contains = [](const fs::path& p, const std::string& text) { return p.native().find(text) != std::string::npos; };
  for (Armed& armed : faults_) {
    const Fault& fault = armed.fault;
    if (fault.op != op) continue;
    if (!fault.path_contains.empty() && !contains(path, fault.path_contains) &&
        (other == nullptr || !contains(*other, fault.path_contains))) {
      continue;
    }
    ++armed.matched;
    if (fault.nth && armed.matched != *fault.nth) continue;
    ++failures_;
    return fault.error;
  }
  return 0;
}

int FaultyFileSystem::check(FileOp op, const File& file) {
  // The lock is held only for the lookup and released before the path overload runs, because that
  // overload locks the same non-recursive mutex. A handle not opened through this wrapper gives an
  // empty path, which only faults with an empty path_contains match.
  fs::path path;
  {
    std::lock_guard lock(mutex_);
    if (auto found = open_paths_.find(file.handle()); found != open_paths_.end()) path = found->second;
  }
  return check(op, path);
}

Result<File> FaultyFileSystem::opened(const fs::path& path, Result<File> file) {
  // Only successful opens are recorded; a failed open leaves the map as it was.
  if (file) {
    std::lock_guard lock(mutex_);
    open_paths_[file->handle()] = path;
  }
  return file;
}

Result<File> FaultyFileSystem::open_for_reading(const fs::path& path) {
  // An injected failure returns before the real open, so no file is opened or created and nothing
  // enters open_paths_.
  if (int error = check(FileOp::open_for_reading, path)) return common::fail(Error::os(error));
  return opened(path, real_.open_for_reading(path));
}

Result<File> FaultyFileSystem::create_new(const fs::path& path) {
  if (int error = check(FileOp::create_new, path)) return common::fail(Error::os(error));
  return opened(path, real_.create_new(path));
}

Result<File> FaultyFileSystem::create_or_truncate(const fs::path& path) {
  if (int error = check(FileOp::create_or_truncate, path)) return common::fail(Error::os(error));
  return opened(path, real_.create_or_truncate(path));
}

Result<std::size_t> FaultyFileSystem::read(File& file, std::span<char> into) {
  if (int error = check(FileOp::read, file)) return common::fail(Error::os(error));
  return real_.read(file, into);
}

Result<std::size_t> FaultyFileSystem::read_at(const File& file, std::uint64_t offset, std::span<char> into) {
  if (int error = check(FileOp::read_at, file)) return common::fail(Error::os(error));
  return real_.read_at(file, offset, into);
}

Status FaultyFileSystem::write_all(File& file, std::string_view bytes) {
  if (int error = check(FileOp::write_all, file)) return common::fail(Error::os(error));
  return real_.write_all(file, bytes);
}

Result<std::uint64_t> FaultyFileSystem::size(const File& file) {
  if (int error = check(FileOp::size, file)) return common::fail(Error::os(error));
  return real_.size(file);
}

Status FaultyFileSystem::close(File& file) {
  // The map entry is dropped and the real close runs even when a fault fires, so the handle is
  // released and a reused handle value cannot inherit the old path; the injected error then
  // replaces the real result.
  int error = check(FileOp::close, file);
  {
    std::lock_guard lock(mutex_);
    open_paths_.erase(file.handle());
  }
  Status closed = real_.close(file);
  if (error) return common::fail(Error::os(error));
  return closed;
}

Status FaultyFileSystem::rename(const fs::path& from, const fs::path& to) {
  // Passing the destination lets a fault armed on either name of the rename match.
  if (int error = check(FileOp::rename, from, &to)) return common::fail(Error::os(error));
  return real_.rename(from, to);
}

Status FaultyFileSystem::remove(const fs::path& path) {
  if (int error = check(FileOp::remove, path)) return common::fail(Error::os(error));
  return real_.remove(path);
}

Status FaultyFileSystem::create_dir(const fs::path& path) {
  if (int error = check(FileOp::create_dir, path)) return common::fail(Error::os(error));
  return real_.create_dir(path);
}

Status FaultyFileSystem::create_dirs(const fs::path& path) {
  if (int error = check(FileOp::create_dirs, path)) return common::fail(Error::os(error));
  return real_.create_dirs(path);
}

Result<std::vector<common::DirEntry>> FaultyFileSystem::list_dir(const fs::path& dir) {
  if (int error = check(FileOp::list_dir, dir)) return common::fail(Error::os(error));
  return real_.list_dir(dir);
}

Status FaultyFileSystem::remove_tree(const fs::path& path) {
  if (int error = check(FileOp::remove_tree, path)) return common::fail(Error::os(error));
  return real_.remove_tree(path);
}

Result<FileStatus> FaultyFileSystem::status(const fs::path& path) {
  if (int error = check(FileOp::status, path)) return common::fail(Error::os(error));
  return real_.status(path);
}

Result<FileStatus> FaultyFileSystem::symlink_status(const fs::path& path) {
  if (int error = check(FileOp::symlink_status, path)) return common::fail(Error::os(error));
  return real_.symlink_status(path);
}

}  // namespace zelkor::test_support
