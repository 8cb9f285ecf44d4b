/*
 * Holds the shell's helpers that need no window: parsing and printing semantic versions, looking
 * up brotli-compressed embedded assets, glob patterns checked by compile() and matched by a
 * backtracking matcher, and the permission check against a denied and an allowed command table. A
 * permission entry applies when its origin rule agrees with where the command came from and any of
 * its window globs matches the label, so compile() must have accepted every pattern before
 * matches() runs. The origin helpers derive the page origin from the config, build start URLs and
 * test whether a URI lies on an origin.
 */
#include "zelkor/shell/context.h"

#include <brotli/decode.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace zelkor::shell {

namespace {

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Dot-separated identifiers, none empty, only [0-9A-Za-z-]; numeric ones of
// pre-releases without leading zeros.
bool valid_identifiers(std::string_view text, bool numeric_rule) {
  // Each pass takes the part up to the next dot; "rc..1" or a trailing dot leaves an empty part
  // and fails.
  if (text.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find('.', start);
    std::string_view part = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty() || !std::all_of(part.begin(), part.end(), is_identifier_char)) return false;
    bool numeric = std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    // Only pre-release identifiers use this rule: "01" fails there but passes in build metadata,
    // and a lone "0" passes both.
    if (numeric_rule && numeric && part.size() > 1 && part[0] == '0') return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

bool parse_number(std::string_view text, std::uint64_t& out) {
  // Rejects empty text and leading zeros such as "01"; from_chars must consume everything, so "1a"
  // fails, and so does a value beyond the uint64 range.
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Matches one class starting after its "["; advances `p` past the "]".
bool match_class(std::string_view pattern, std::size_t& p, char c) {
  // A '!' or '^' right after "[" inverts the class.
  bool negate = p < pattern.size() && (pattern[p] == '!' || pattern[p] == '^');
  if (negate) ++p;
  bool matched = false;
  bool first = true;
  // The first member is taken even when it is ']', so "[]a]" matches ']' or 'a'.
  while (p < pattern.size() && (first || pattern[p] != ']')) {
    first = false;
    char lo = pattern[p];
    // A backslash makes the next character literal, so "[\]]" names ']'.
    if (lo == '\\' && p + 1 < pattern.size()) lo = pattern[++p];
    ++p;
    char hi = lo;
    // A '-' forms a range unless ']' follows it: "[a-c]" matches 'a' to 'c', while "[a-]" matches
    // 'a' or '-'.
    if (p + 1 < pattern.size() && pattern[p] == '-' && pattern[p + 1] != ']') {
      hi = pattern[p + 1];
      if (hi == '\\' && p + 2 < pattern.size()) hi = pattern[++p + 1];
      p += 2;
    }
    // Bounds compare as unsigned bytes, so characters above 0x7F order after ASCII.
    if (static_cast<unsigned char>(c) >= static_cast<unsigned char>(lo) &&
        static_cast<unsigned char>(c) <= static_cast<unsigned char>(hi))
      matched = true;
  }
  ++p;  // the "]"; compile() guarantees it is there
  return matched != negate;
}

bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0;
  // star_p is the pattern position after the latest '*' and star_t the text position it was tried
  // from; on a mismatch the star absorbs one more character and matching resumes. "a*c" against
  // "abc" fails 'c' against 'b', then retries with the star covering "b" and succeeds.
  std::size_t star_p = std::string_view::npos, star_t = 0;
  while (t < text.size()) {
    if (p < pattern.size()) {
      char pc = pattern[p];
      if (pc == '*') {
        star_p = ++p;
        star_t = t;
        continue;
      }
      if (pc == '?') {
        ++p;
        ++t;
        continue;
      }
      if (pc == '[') {
        std::size_t q = p + 1;
        if (match_class(pattern, q, text[t])) {
          p = q;
          ++t;
          continue;
        }
      } else {
        // compile() rejects a trailing backslash, so the escaped character exists.
        if (pc == '\\') pc = pattern[++p];
        if (pc == text[t]) {
          ++p;
          ++t;
          continue;
        }
      }
    }
    // No '*' has been seen to absorb the mismatch, so the match fails.
    if (star_p == std::string_view::npos) return false;
    p = star_p;
    t = ++star_t;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Trailing stars match empty text; any other leftover pattern fails, as "ab" does against "a".
  return p == pattern.size();
}

bool entry_matches(const AllowedCommand& entry, std::string_view window_label, bool local_origin) {
  if ((entry.origin == OriginRule::local) != local_origin) return false;
  return std::any_of(entry.windows.begin(), entry.windows.end(),
                     [&](const GlobPattern& pattern) { return pattern.matches(window_label); });
}

bool table_matches(const CommandTable& table, std::string_view full_name, std::string_view window_label,
                   bool local_origin) {
  auto found = table.find(full_name);
  if (found == table.end()) return false;
  return std::any_of(found->second.begin(), found->second.end(),
                     [&](const AllowedCommand& entry) { return entry_matches(entry, window_label, local_origin); });
}

}  // namespace

common::Result<SemanticVersion> parse_semantic_version(std::string_view text) {
  auto invalid = [&] { return common::failf("invalid semantic version: {:?}", std::string(text)); };
  SemanticVersion version;
  std::string_view rest = text;
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    version.build = std::string(rest.substr(plus + 1));
    if (!valid_identifiers(version.build, false)) return invalid();
    rest = rest.substr(0, plus);
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    version.pre = std::string(rest.substr(dash + 1));
    if (!valid_identifiers(version.pre, true)) return invalid();
    rest = rest.substr(0, dash);
  }
  std::size_t dot1 = rest.find('.');
  std::size_t dot2 = dot1 == std::string_view::npos ? dot1 : rest.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos) return invalid();
  if (!parse_number(rest.substr(0, dot1), version.major) ||
      !parse_number(rest.substr(dot1 + 1, dot2 - dot1 - 1), version.minor) ||
      !parse_number(rest.substr(dot2 + 1), version.patch))
    return invalid();
  return version;
}

std::string to_string(const SemanticVersion& version) {
  std::string text = fmt::format("{}.{}.{}", version.major, version.minor, version.patch);
  // Empty pre-release or build parts are left out, so parsing the result gives back the same
  // fields.
  if (!version.pre.empty()) text += "-" + version.pre;
  if (!version.build.empty()) text += "+" + version.build;
  return text;
}

namespace {

// Brotli-decodes a whole buffer; nothing when it is not a complete brotli stream.
std::optional<std::vector<unsigned char>> brotli_decode(std::span<const unsigned char> stored) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  std::vector<unsigned char> out;
  std::size_t available_in = stored.size();
  const std::uint8_t* next_in = stored.data();
  BrotliDecoderResult result;
  // Loops while the decoder still holds output; a need for more input or an error ends the loop
  // and fails the check below.
  do {
    std::size_t available_out = 0;
    // With no output buffer given, the decoder keeps output internally and BrotliDecoderTakeOutput
    // hands it over chunk by chunk.
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, nullptr, nullptr);
    const std::uint8_t* chunk = BrotliDecoderTakeOutput(state, &available_out);
    out.insert(out.end(), chunk, chunk + available_out);
  } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT || BrotliDecoderHasMoreOutput(state));
  // Bytes after the end of the stream count as a broken file, like a short one.
  bool complete = result == BROTLI_DECODER_RESULT_SUCCESS && available_in == 0;
  BrotliDecoderDestroyInstance(state);
  if (!complete) return std::nullopt;
  return out;
}

}  // namespace

// Linear search on the exact key; each hit decodes the stored bytes anew, and a broken stream
// reads as not found.
std::optional<std::vector<unsigned char>> EmbeddedAssets::lookup(std::string_view key) const {
  for (const EmbeddedAsset& entry : entries) {
    if (entry.key == key) return brotli_decode(entry.stored);
  }
  return std::nullopt;
}

// Tests presence without decoding.
bool EmbeddedAssets::contains(std::string_view key) const {
  return std::any_of(entries.begin(), entries.end(), [&](const EmbeddedAsset& entry) { return entry.key == key; });
}

// Validates escapes and classes with the same class rules match_class uses, so matching never
// reads past the pattern: "a\" fails for a trailing escape and "[ab" for an unclosed class. The
// text is stored unchanged.
common::Result<GlobPattern> GlobPattern::compile(std::string_view pattern) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\') {
      if (++i == pattern.size())
        return common::failf("invalid glob pattern {:?}: trailing escape", std::string(pattern));
    } else if (pattern[i] == '[') {
      std::size_t j = i + 1;
      if (j < pattern.size() && (pattern[j] == '!' || pattern[j] == '^')) ++j;
      if (j < pattern.size() && pattern[j] == ']') ++j;  // a leading "]" is a member
      while (j < pattern.size() && pattern[j] != ']') {
        if (pattern[j] == '\\') ++j;
        ++j;
      }
      if (j >= pattern.size()) return common::failf("invalid glob pattern {:?}: unclosed class", std::string(pattern));
      i = j;
    }
  }
  return GlobPattern(std::string(pattern));
}

bool GlobPattern::matches(std::string_view text) const { return glob_match(pattern_, text); }

// Linear search by name; nullptr when absent.
const FacilityPermissions* PermissionCatalogue::find(std::string_view key) const {
  for (const auto& [name, entry] : entries) {
    if (name == key) return &entry;
  }
  return nullptr;
}

// "core:event" with "listen" gives the prefix followed by "event|listen"; keys without "core:"
// keep their full text.
std::string facility_command_name(std::string_view facility_key, std::string_view command) {
  constexpr std::string_view core = "core:";
  if (facility_key.starts_with(core)) facility_key.remove_prefix(core.size());
  return fmt::format("{}{}|{}", kFacilityCommandPrefix, facility_key, command);
}

bool is_facility_command(std::string_view full_name) { return full_name.starts_with(kFacilityCommandPrefix); }

common::Status check_command(const PagePermissions& permissions, std::string_view full_name,
                             std::string_view window_label, bool local_origin, bool is_facility_command) {
  // A non-facility command from the own page skips the tables unless check_own_commands is set;
  // everything else needs an allowed entry and no denied one, since a denied match wins.
  if (!is_facility_command && local_origin && !permissions.check_own_commands) return {};
  if (!table_matches(permissions.denied, full_name, window_label, local_origin) &&
      table_matches(permissions.allowed, full_name, window_label, local_origin))
    return {};
  return common::failf("Command {} not allowed by ACL", full_name);
}

std::string page_origin(const ShellConfig& config) {
  if (!config.dev_page_server) return std::string(kLocalOrigin);
  // Scheme, host and port: everything before the path.
  std::string_view url = config.dev_url;
  std::size_t authority = url.find("://");
  std::size_t path = url.find_first_of("/?#", authority == std::string_view::npos ? 0 : authority + 3);
  return std::string(url.substr(0, path));
}

std::string start_url(const ShellConfig& config, const WindowConfig& window) {
  if (window.url.kind == WindowUrl::Kind::external) return window.url.value;
  std::string_view page = window.url.value;
  // The leading slash is dropped so "/index.html" and "index.html" both give the origin followed
  // by "/index.html".
  if (page.starts_with('/')) page.remove_prefix(1);
  return fmt::format("{}/{}", page_origin(config), page);
}

bool is_on_origin(std::string_view uri, std::string_view origin) {
  if (!uri.starts_with(origin)) return false;
  std::string_view rest = uri.substr(origin.size());
  return rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#';
}

}  // namespace zelkor::shell
