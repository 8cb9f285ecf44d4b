/*
 * Walks folders with std::filesystem's recursive iterator, without following links, to build
 * snapshots, sorted lists of regular files and checks of a chunk store's .zst objects.
 * regular_files is the shared walk under bad_store_objects, store_object_count and
 * files_containing. Only snapshot records a walk error, as an entry; the others return whatever
 * the walk reached before it.
 */
#include "support.h"

#include <zstd.h>

#include <algorithm>
#include <random>
#include <system_error>

#include "zelkor/common/files.h"
#include "zelkor/patch/hash.h"

namespace zelkor::reliability {

namespace {

std::string relative_text(const fs::path& root, const fs::path& entry) {
  return entry.lexically_relative(root).generic_string();
}

// A match is the whole path or a prefix ending at a separator, so "data" skips "data" and "data/x"
// but not "data2".
bool skipped(const std::string& relative, const std::vector<std::string>& skip) {
  return std::any_of(skip.begin(), skip.end(),
                     [&](const std::string& s) { return relative == s || relative.starts_with(s + "/"); });
}

// Decodes every frame of a stored object, refusing more than `limit` bytes.
common::Result<std::string> decode_all(std::string_view input, std::size_t limit) {
  // One streaming context decodes every frame in turn; each pass grows the output by 64 KiB and
  // trims it back to what was written.
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> ctx(ZSTD_createDCtx(), &ZSTD_freeDCtx);
  std::string out;
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  // Keeps the last return of ZSTD_decompressStream: zero once a frame is complete. Empty input
  // skips the loop and yields an empty string.
  std::size_t rest = 0;
  while (in.pos < in.size) {
    const std::size_t old = out.size();
    out.resize(old + (std::size_t{1} << 16));
    ZSTD_outBuffer output{out.data() + old, out.size() - old, 0};
    rest = ZSTD_decompressStream(ctx.get(), &output, &in);
    out.resize(old + output.pos);
    if (ZSTD_isError(rest)) return common::fail(ZSTD_getErrorName(rest));
    // Checked after each step, so the output can pass the limit by at most one 64 KiB step before
    // it is refused.
    if (out.size() > limit) return common::fail("decodes to more bytes than any chunk holds");
  }
  // A nonzero hint after all input is consumed means the decoder still expects more of the last
  // frame.
  if (rest != 0) return common::fail("frame cut short");
  return out;
}

}  // namespace

std::map<std::string, std::string> snapshot(const fs::path& root, const std::vector<std::string>& skip) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string relative = relative_text(root, it->path());
    if (skipped(relative, skip)) {
      // Stops descent into a skipped real folder; a link to a folder is never descended, since the
      // iterator does not follow links.
      if (it->is_directory() && !it->is_symlink()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_symlink()) {
      out[relative] = "link -> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[relative] = "dir";
    } else if (it->is_regular_file()) {
      auto hash = patch::hash_file(it->path());
      out[relative] = "file " + (hash ? *hash : "unreadable");
    } else {
      out[relative] = "other";
    }
  }
  // An error from the constructor or an increment ends the loop and lands under its own key, so
  // comparing two snapshots shows it.
  if (ec) out["(walk error)"] = ec.message();
  return out;
}

std::vector<std::string> regular_files(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // is_regular_file follows links, so links are excluded first.
    if (!it->is_symlink() && it->is_regular_file()) out.push_back(relative_text(root, it->path()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> bad_store_objects(const fs::path& staging) {
  std::vector<std::string> bad;
  const fs::path cas = staging / "cas";
  for (const std::string& relative : regular_files(cas)) {
    if (!relative.ends_with(".zst")) continue;
    const fs::path path = cas / relative;
    // For "ab/cdef.zst" the stem is "cdef", so the decoded bytes must hash to "b3:cdef".
    const std::string name = path.stem().string();
    auto bytes = common::read_file_bytes(path);
    if (!bytes) {
      bad.push_back(relative + ": " + bytes.error().message());
      continue;
    }
    auto decoded = decode_all(*bytes, std::size_t{1} << 32);
    if (!decoded) {
      bad.push_back(relative + ": " + decoded.error().message());
      continue;
    }
    if (const std::string hash = patch::hash_bytes(*decoded); hash != "b3:" + name) {
      bad.push_back(relative + ": decodes to " + hash);
    }
  }
  return bad;
}

std::size_t store_object_count(const fs::path& staging) {
  const auto files = regular_files(staging / "cas");
  return static_cast<std::size_t>(
      std::count_if(files.begin(), files.end(), [](const std::string& f) { return f.ends_with(".zst"); }));
}

std::string random_bytes(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 generator(seed);
  std::string out(size, '\0');
  // Keeps the low byte of each 64-bit output; the same seed always gives the same bytes.
  for (char& c : out) c = static_cast<char>(generator() & 0xFF);
  return out;
}

std::vector<std::string> files_containing(const fs::path& folder, std::string_view needle) {
  std::vector<std::string> out;
  for (const std::string& relative : regular_files(folder)) {
    auto bytes = common::read_file_bytes(folder / relative);
    // Files that cannot be read are left out rather than reported.
    if (bytes && bytes->find(needle) != std::string::npos) out.push_back(relative);
  }
  return out;
}

}  // namespace zelkor::reliability
