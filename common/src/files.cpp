#include "zelkor/common/files.h"

#include <atomic>
#include <cerrno>

#include "zelkor/common/os.h"
#include "zelkor/common/utf8.h"

namespace zelkor::common {

namespace {

// Writes the bytes to the opened file and closes it, reporting either error.
Status write_and_close(File file, std::string_view bytes) {
  FileSystem& files = file_system();
  ZELKOR_TRY(files.write_all(file, bytes));
  return files.close(file);
}

}  // namespace

bool is_existing_file(const fs::path& path) {
  auto status = file_system().status(path);
  return status && status->type == fs::file_type::regular;
}

Result<std::uint64_t> existing_file_size(const fs::path& path) {
  FileStatus status = ZELKOR_TRY(file_system().status(path));
  if (status.type != fs::file_type::regular) {
    return fail(Error::os(status.type == fs::file_type::directory ? EISDIR : EINVAL));
  }
  return status.size;
}

Result<std::string> read_file_bytes(const fs::path& path) {
  FileSystem& files = file_system();
  File file = ZELKOR_TRY(files.open_for_reading(path));
  std::string data;
  if (auto size = files.size(file); size && *size > 0) data.reserve(static_cast<std::size_t>(*size));
  char buffer[65536];
  for (;;) {
    std::size_t n = ZELKOR_TRY(files.read(file, buffer));
    if (n == 0) break;
    data.append(buffer, n);
  }
  return data;
}

Result<std::string> read_file_text(const fs::path& path) {
  std::string data = ZELKOR_TRY(read_file_bytes(path));
  if (!is_valid_utf8(data)) return fail("stream did not contain valid UTF-8");
  return data;
}

Status write_file(const fs::path& path, std::string_view bytes) {
  return write_and_close(ZELKOR_TRY(file_system().create_or_truncate(path)), bytes);
}

Status write_new_file(const fs::path& path, std::string_view bytes) {
  FileSystem& files = file_system();
  File file = ZELKOR_TRY(files.create_new(path));
  if (auto written = write_and_close(std::move(file), bytes); !written) {
    (void)files.remove(path);  // ours, and incomplete
    return written;
  }
  return {};
}

fs::path unique_temp_path(const fs::path& target, std::string_view suffix) {
  static std::atomic<std::uint64_t> counter{0};
  // Asked once, a system call less per name. A child forked later shares
  // the parent's id in its names; every writer creates its temporary file as
  // a new one, so a name already taken is never written through.
  static const ProcessId process = current_process_id();
  fs::path temp = target;
  temp += fmt::format(".{}.{}.{}", process, counter.fetch_add(1, std::memory_order_relaxed), suffix);
  return temp;
}

Status write_file_replace(const fs::path& path, std::string_view bytes) {
  return write_file_replace(path, bytes, [](const fs::path& target) { return unique_temp_path(target, "tmp"); });
}

Status write_file_replace(const fs::path& path, std::string_view bytes, fs::path (*temp_name)(const fs::path& target)) {
  FileSystem& files = file_system();
  // Something already at a fresh temporary name was left by an earlier
  // process with the same id, or planted: never write through it, take the next name.
  constexpr int kAttempts = 16;
  fs::path temp;
  Result<File> created = fail(Error::os(EEXIST));
  for (int attempt = 0; attempt < kAttempts && !created && created.error().os_code() == EEXIST; ++attempt) {
    temp = temp_name(path);
    created = files.create_new(temp);
  }
  if (!created) return fail(std::move(created).error());
  if (auto written = write_and_close(std::move(*created), bytes); !written) {
    (void)files.remove(temp);
    return written;
  }
  if (auto renamed = files.rename(temp, path); !renamed) {
    (void)files.remove(temp);
    return renamed;
  }
  return {};
}

Status create_dirs(const fs::path& path) { return file_system().create_dirs(path); }

Status read_exact_at(const File& file, std::uint64_t offset, std::span<char> out) {
  FileSystem& files = file_system();
  std::size_t done = 0;
  while (done < out.size()) {
    const std::size_t n = ZELKOR_TRY(files.read_at(file, offset + done, out.subspan(done)));
    if (n == 0) return fail("failed to fill whole buffer");
    done += n;
  }
  return {};
}

}  // namespace zelkor::common
