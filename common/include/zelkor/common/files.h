// File-system helpers shared by every layer. All of them report failures as
// the operating system's own text ("{message} (os error {code})").
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <span>
#include <string_view>

#include "zelkor/common/error.h"

namespace zelkor::common {

namespace fs = std::filesystem;

// True when the path's metadata can be read with links followed and it names a
// regular file: not a folder, not a link that leads nowhere.
bool is_existing_file(const fs::path& path);

// The length of an existing file (links followed), or an error when the path
// is not one. Saves a second metadata read where a caller needs both.
Result<std::uint64_t> existing_file_size(const fs::path& path);

// Whole-file reads.
Result<std::string> read_file_bytes(const fs::path& path);
// The same, refused with "stream did not contain valid UTF-8" unless the bytes are UTF-8.
Result<std::string> read_file_text(const fs::path& path);

// Creates or truncates the file and writes the bytes in place.
Status write_file(const fs::path& path, std::string_view bytes);
// Writes the bytes to a file it creates, failing with "File exists (os error 17)"
// when anything is at the path already, a link that leads nowhere included.
// A file it created but could not fill is removed again.
Status write_new_file(const fs::path& path, std::string_view bytes);
// Writes the bytes to a temporary name unique to this writer in the same
// folder, then renames it over the path, so readers never see a partial file.
// The temporary file is created new: whatever is found at a temporary name is
// never written through (the next name is taken). On failure the old file is
// untouched and the temporary file is removed.
Status write_file_replace(const fs::path& path, std::string_view bytes);
// The same, with the temporary names that `temp_name(path)` gives, one for
// each attempt (a writer's own naming rule, such as the chunk store's).
Status write_file_replace(const fs::path& path, std::string_view bytes, fs::path (*temp_name)(const fs::path& target));

// Creates the folder and every missing ancestor.
Status create_dirs(const fs::path& path);

class File;
// Reads exactly out.size() bytes of the file at `offset`; a file that ends
// before them fails with "failed to fill whole buffer".
Status read_exact_at(const File& file, std::uint64_t offset, std::span<char> out);

// A name for a temporary file beside the target that no other writer in this
// or another process uses at the same time: "{name}.{pid}.{counter}.{suffix}".
fs::path unique_temp_path(const fs::path& target, std::string_view suffix);

}  // namespace zelkor::common
