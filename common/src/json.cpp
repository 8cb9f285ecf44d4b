/*
 * Reads JSON text with a cursor-based Reader and writes it with a Writer. The Reader moves p_ over
 * [begin_, end_). Every failure passes through fail_at, which keeps only the first position and
 * message, and every reading method returns false so that its callers unwind. error() later turns
 * that position into a line and a column. skip_value discards a value of any depth without
 * recursion, read_value_at builds nlohmann values up to a nesting limit, and the detail helpers
 * word record errors. The Writer escapes strings itself and writes non-finite doubles as null.
 */
#include "zelkor/common/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

namespace zelkor::common::json {

namespace {

// Nesting deeper than this in a dynamic value is refused: building and later
// writing such a value recurses once per level.
constexpr int kMaxValueDepth = 512;

// The subtraction wraps for bytes below '0', so a single unsigned comparison tests the range '0'
// to '9'. The -1 that peek gives at the end also fails this test.
bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Reader: errors

bool Reader::fail_at(const char* where, std::string message) {
  // Once a failure is recorded, later calls made while callers unwind leave the first position and
  // message untouched.
  if (!failed_) {
    failed_ = true;
    // fail_after_peek at the end of the text would point one past end_, so the position is
    // clamped.
    error_at_ = std::min(where, end_);
    message_ = std::move(message);
  }
  return false;
}

bool Reader::fail(std::string message) { return fail_at(p_, std::move(message)); }

bool Reader::fail_after_peek(std::string message) { return fail_at(p_ + 1, std::move(message)); }

bool Reader::eof_error(std::string_view what) { return fail_at(end_, fmt::format("EOF while parsing {}", what)); }

Error Reader::error() const {
  // If nothing has failed, the cursor's own position is reported, with "no error".
  const char* at = error_at_ ? error_at_ : p_;
  std::size_t line = 1;
  const char* line_start = begin_;
  for (const char* q = begin_; q != at; ++q) {
    if (*q == '\n') {
      ++line;
      line_start = q + 1;
    }
  }
  return Error(
      fmt::format("{} at line {} column {}", failed_ ? message_ : std::string("no error"), line, at - line_start));
}

// The offending value is read so that the message can name its kind. For strings and literals the
// error therefore lands after the token, while maps and sequences are reported just past their
// opening bracket. A token that is itself malformed reports its own error instead.
bool Reader::fail_type(std::string_view expected) {
  int c = peek();
  const char* start = p_;
  switch (c) {
    case -1:
      return eof_error("a value");
    case '"': {
      std::string text;
      if (!decode_string(&text)) return false;
      return fail(fmt::format("invalid type: string \"{}\", expected {}", escaped(text), expected));
    }
    case 't':
    case 'f':
      if (!read_literal(c == 't' ? "true" : "false")) return false;
      return fail(fmt::format("invalid type: boolean `{}`, expected {}", c == 't' ? "true" : "false", expected));
    case 'n':
      if (!read_literal("null")) return false;
      return fail(fmt::format("invalid type: null, expected {}", expected));
    case '{':
      return fail_after_peek(fmt::format("invalid type: map, expected {}", expected));
    case '[':
      return fail_after_peek(fmt::format("invalid type: sequence, expected {}", expected));
    default:
      break;
  }
  // The number is scanned in full and quoted. For example, 1.5 where a boolean was wanted gives
  // "invalid type: floating point `1.5`, expected a boolean".
  if (c == '-' || is_digit(static_cast<char>(c))) {
    bool integral;
    if (!scan_number(integral)) return false;
    std::string_view literal(start, static_cast<std::size_t>(p_ - start));
    return fail(
        fmt::format("invalid type: {} `{}`, expected {}", integral ? "integer" : "floating point", literal, expected));
  }
  return fail_after_peek("expected value");
}

// ---------------------------------------------------------------------------
// Reader: tokens

bool Reader::read_literal(std::string_view word) {
  // A wrong byte is reported just past itself. "nul" at the end of the text is an end-of-file
  // error.
  for (char expected : word) {
    if (p_ == end_) return eof_error("a value");
    if (*p_ != expected) return fail_after_peek("invalid literal");
    ++p_;
  }
  return true;
}

bool Reader::read_null() {
  if (peek() != 'n') return fail_type("null");
  return read_literal("null");
}

bool Reader::read_bool(bool& out) {
  int c = peek();
  if (c == 't') {
    out = true;
    return read_literal("true");
  }
  if (c == 'f') {
    out = false;
    return read_literal("false");
  }
  return fail_type("a boolean");
}

// Checks the number at the cursor against the JSON grammar and moves past it.
bool Reader::scan_number(bool& integral) {
  // At the end of the text the error sits at end_; anywhere else it sits just past the offending
  // byte.
  auto bad = [this] { return p_ == end_ ? fail_at(end_, "invalid number") : fail_after_peek("invalid number"); };
  integral = true;
  // Every caller enters only after peek has shown a '-' or a digit, so this first read is in
  // range.
  if (*p_ == '-') ++p_;
  if (p_ == end_ || !is_digit(*p_)) return bad();
  // A lone "0" is accepted, and "0.5" is too, but "01" is refused.
  if (*p_ == '0') {
    ++p_;
    if (p_ != end_ && is_digit(*p_)) return bad();  // leading zero
  } else {
    while (p_ != end_ && is_digit(*p_)) ++p_;
  }
  // A fraction needs at least one digit, so "1." fails.
  if (p_ != end_ && *p_ == '.') {
    integral = false;
    ++p_;
    if (p_ == end_ || !is_digit(*p_)) return bad();
    while (p_ != end_ && is_digit(*p_)) ++p_;
  }
  // The exponent's sign may be left out but its digits may not: "1e" and "1e+" fail, while "1E-3"
  // passes.
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    integral = false;
    ++p_;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_ || !is_digit(*p_)) return bad();
    while (p_ != end_ && is_digit(*p_)) ++p_;
  }
  return true;
}

// The number must pass the full grammar before it is converted. "-0" is refused by the sign check
// even though its value is 0. A value past 64 bits makes from_chars fail, and anything above max,
// such as 256 for a max of 255, gets the same "invalid value" message.
bool Reader::read_unsigned_slow(std::uint64_t& out, std::uint64_t max, std::string_view expected) {
  int c = peek();
  if (c != '-' && !is_digit(static_cast<char>(c))) return fail_type(expected);
  const char* start = p_;
  bool integral;
  if (!scan_number(integral)) return false;
  std::string_view literal(start, static_cast<std::size_t>(p_ - start));
  if (!integral) return fail(fmt::format("invalid type: floating point `{}`, expected {}", literal, expected));
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  if (literal[0] == '-' || ec != std::errc() || end != literal.data() + literal.size() || value > max)
    return fail(fmt::format("invalid value: integer `{}`, expected {}", literal, expected));
  out = value;
  return true;
}

// Both bounds are checked after conversion. For example -129 with a min of -128 is refused.
bool Reader::read_signed(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view expected) {
  int c = peek();
  if (c != '-' && !is_digit(static_cast<char>(c))) return fail_type(expected);
  const char* start = p_;
  bool integral;
  if (!scan_number(integral)) return false;
  std::string_view literal(start, static_cast<std::size_t>(p_ - start));
  if (!integral) return fail(fmt::format("invalid type: floating point `{}`, expected {}", literal, expected));
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  if (ec != std::errc() || end != literal.data() + literal.size() || value < min || value > max)
    return fail(fmt::format("invalid value: integer `{}`, expected {}", literal, expected));
  out = value;
  return true;
}

bool Reader::read_double(double& out) {
  int c = peek();
  if (c != '-' && !is_digit(static_cast<char>(c))) return fail_type("f64");
  const char* start = p_;
  bool integral;
  if (!scan_number(integral)) return false;
  // Integers are accepted too. A value that a double cannot hold, such as 1e400, makes from_chars
  // fail and is reported as out of range.
  auto [end, ec] = std::from_chars(start, p_, out);
  if (ec != std::errc() || end != p_) return fail("number out of range");
  return true;
}

// With out null the string is only checked and skipped. Runs between special bytes are copied in
// bulk. The search stops at the next byte this loop must handle, and any byte other than a
// quotation mark or a backslash is reported as a control character.
bool Reader::decode_string(std::string* out) {
  // The cursor is at the opening quotation mark.
  const char* s = p_ + 1;
  for (;;) {
    const char* q = detail::find_string_special(s, end_);
    if (out) out->append(s, q);
    if (q == end_) {
      // The cursor moves to the end, so the error is reported there.
      p_ = end_;
      return eof_error("a string");
    }
    if (*q == '"') {
      p_ = q + 1;
      return true;
    }
    if (*q != '\\') {
      p_ = q;
      return fail_after_peek("control character (\\u0000-\\u001F) found while parsing a string");
    }
    // With the cursor on the escape letter, fail_after_peek points just past that letter.
    p_ = q + 1;  // at the escape letter
    if (p_ == end_) return eof_error("a string");
    char e = *p_;
    char simple = 0;
    switch (e) {
      case '"':
        simple = '"';
        break;
      case '\\':
        simple = '\\';
        break;
      case '/':
        simple = '/';
        break;
      case 'b':
        simple = '\b';
        break;
      case 'f':
        simple = '\f';
        break;
      case 'n':
        simple = '\n';
        break;
      case 'r':
        simple = '\r';
        break;
      case 't':
        simple = '\t';
        break;
      case 'u':
        break;
      default:
        return fail_after_peek("invalid escape");
    }
    if (simple) {
      if (out) out->push_back(simple);
      s = p_ + 1;
      continue;
    }
    // \uXXXX, possibly the first half of a surrogate pair.
    auto hex4 = [this](std::uint32_t& value) {
      value = 0;
      for (int i = 0; i < 4; ++i) {
        ++p_;
        if (p_ == end_) return eof_error("a string");
        int h = hex_value(*p_);
        if (h < 0) return fail_after_peek("invalid escape");
        value = (value << 4) | static_cast<std::uint32_t>(h);
      }
      return true;
    };
    std::uint32_t cp;
    if (!hex4(cp)) return false;
    // A trailing half with no leading half before it is refused.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_after_peek("lone trailing surrogate in hex escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (end_ - p_ < 3 || p_[1] != '\\' || p_[2] != 'u') {
        return fail_after_peek("lone leading surrogate in hex escape");
      }
      p_ += 2;
      std::uint32_t low;
      if (!hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return fail_after_peek("lone leading surrogate in hex escape");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    if (out) append_utf8(*out, cp);
    s = p_ + 1;
  }
}

// The string is cleared first, so out holds only this string, not text left from earlier use.
bool Reader::read_string_slow(std::string& out) {
  out.clear();
  return decode_string(&out);
}

// The key view points into key_scratch_ and stays valid only until the next key is read this way.
// The colon after the key is consumed here.
bool Reader::read_key_slow(std::string_view& key) {
  key_scratch_.clear();
  if (!decode_string(&key_scratch_)) return false;
  key = key_scratch_;
  // A missing colon at the end of the text is reported as an end-of-file error inside an object.
  if (peek() != ':') return peek() < 0 ? eof_error("an object") : fail_after_peek("expected `:`");
  ++p_;
  return true;
}

// ---------------------------------------------------------------------------
// Reader: structure

Reader::Next Reader::object_first() {
  // This is entered just past '{'. On item the key's opening quotation mark has not been consumed,
  // so the caller reads the key next.
  int c = peek();
  if (c == '"') return Next::item;
  if (c == '}') {
    ++p_;
    return Next::end;
  }
  if (c < 0) {
    eof_error("an object");
  } else {
    fail_after_peek("key must be a string");
  }
  return Next::error;
}

// Any byte other than ']' counts as an item. If that byte does not start a value, the value read
// that follows reports it.
Reader::Next Reader::array_first() {
  int c = peek();
  if (c == ']') {
    ++p_;
    return Next::end;
  }
  if (c < 0) {
    eof_error("a list");
    return Next::error;
  }
  return Next::item;
}

// An earlier failure stays a failure. After a complete value only the end of the text is accepted.
bool Reader::finish() {
  if (failed_) return false;
  if (peek() < 0) return true;
  return fail_after_peek("trailing characters");
}

// The open string is the stack of unclosed containers, one byte per container. An object is pushed
// only after its first key is read, so every loop pass starts at a value.
bool Reader::skip_value() {
  // Iterative, so that no nesting depth exhausts the stack.
  std::string open;
  for (;;) {
    int c = peek();
    switch (c) {
      case '{': {
        ++p_;
        Next next = object_first();
        if (next == Next::error) return false;
        if (next == Next::end) break;
        std::string_view key;
        if (!read_key(key)) return false;
        open.push_back('{');
        continue;
      }
      case '[': {
        ++p_;
        Next next = array_first();
        if (next == Next::error) return false;
        if (next == Next::end) break;
        open.push_back('[');
        continue;
      }
      case '"':
        if (!decode_string(nullptr)) return false;
        break;
      case 't':
        if (!read_literal("true")) return false;
        break;
      case 'f':
        if (!read_literal("false")) return false;
        break;
      case 'n':
        if (!read_literal("null")) return false;
        break;
      case -1:
        return eof_error("a value");
      default: {
        if (c != '-' && !is_digit(static_cast<char>(c))) return fail_after_peek("expected value");
        bool integral;
        if (!scan_number(integral)) return false;
      }
    }
    // A value is complete: close every container that ends here.
    for (;;) {
      if (open.empty()) return true;
      Next next = open.back() == '{' ? object_next() : array_next();
      if (next == Next::error) return false;
      if (next == Next::item) {
        if (open.back() == '{') {
          std::string_view key;
          if (!read_key(key)) return false;
        }
        break;
      }
      open.pop_back();
    }
  }
}

bool Reader::read_value(nlohmann::json& out) { return read_value_at(out, 0); }

// The top-level value is at depth 0. Containers are refused from depth 512 on, so up to 512 levels
// of nesting are accepted.
bool Reader::read_value_at(nlohmann::json& out, int depth) {
  int c = peek();
  const char* start = p_;
  switch (c) {
    case '{': {
      if (depth >= kMaxValueDepth) return fail_after_peek("recursion limit exceeded");
      ++p_;
      out = nlohmann::json::object();
      for (Next next = object_first(); next != Next::end; next = object_next()) {
        if (next == Next::error) return false;
        std::string_view key_view;
        if (!read_key(key_view)) return false;
        // operator[] replaces an earlier value of the same key.
        if (!read_value_at(out[std::string(key_view)], depth + 1)) return false;
      }
      return true;
    }
    case '[': {
      if (depth >= kMaxValueDepth) return fail_after_peek("recursion limit exceeded");
      ++p_;
      out = nlohmann::json::array();
      for (Next next = array_first(); next != Next::end; next = array_next()) {
        if (next == Next::error) return false;
        // A null placeholder is appended first, and the element is then read into it in place.
        out.push_back(nullptr);
        if (!read_value_at(out.back(), depth + 1)) return false;
      }
      return true;
    }
    case '"': {
      std::string text;
      if (!read_string(text)) return false;
      out = std::move(text);
      return true;
    }
    case 't':
    case 'f': {
      bool value;
      if (!read_bool(value)) return false;
      out = value;
      return true;
    }
    case 'n':
      if (!read_literal("null")) return false;
      out = nullptr;
      return true;
    case -1:
      return eof_error("a value");
    default:
      break;
  }
  if (c != '-' && !is_digit(static_cast<char>(c))) return fail_after_peek("expected value");
  bool integral;
  if (!scan_number(integral)) return false;
  // Negative integers go to int64 and the others to uint64. When either conversion fails, as it
  // does for 18446744073709551616, the number falls through and is stored as a double.
  if (integral) {
    if (*start == '-') {
      std::int64_t value;
      if (std::from_chars(start, p_, value).ec == std::errc()) {
        out = value;
        return true;
      }
    } else {
      std::uint64_t value;
      if (std::from_chars(start, p_, value).ec == std::errc()) {
        out = value;
        return true;
      }
    }
  }
  double value;
  auto [end, ec] = std::from_chars(start, p_, value);
  // A double that still cannot be held, such as 1e400, is an error rather than infinity.
  if (ec != std::errc() || end != p_) return fail("number out of range");
  out = value;
  return true;
}

// The text must hold exactly one value; finish rejects anything after it.
Result<nlohmann::json> parse_value(std::string_view text) {
  Reader r(text);
  nlohmann::json value;
  if (!r.read_value(value) || !r.finish()) return std::unexpected(r.error());
  return value;
}

// ---------------------------------------------------------------------------
// Record errors

namespace detail {

bool fail_struct_type(Reader& r, std::string_view name) { return r.fail_type(fmt::format("struct {}", name)); }

bool fail_missing(Reader& r, std::string_view key) { return r.fail(fmt::format("missing field `{}`", key)); }

bool fail_duplicate(Reader& r, std::string_view key) { return r.fail(fmt::format("duplicate field `{}`", key)); }

bool fail_length(Reader& r, std::size_t found, std::string_view name, std::size_t members) {
  return r.fail(fmt::format("invalid length {}, expected struct {} with {} elements", found, name, members));
}

// The elements beyond the record's members are skipped and counted so that the message gives the
// true length. For example [1,2,3,4] for a record of 2 members reports length 4. An error inside a
// skipped element is reported instead.
bool fail_too_long(Reader& r, std::size_t members, std::string_view name) {
  // The cursor is at the first element past the record's members.
  std::size_t found = members;
  for (;;) {
    if (!r.skip_value()) return false;
    ++found;
    Reader::Next next = r.array_next();
    if (next == Reader::Next::error) return false;
    if (next == Reader::Next::end) break;
  }
  return fail_length(r, found, name, members);
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Writer

namespace {

// Appends the text with the writer's escapes (no quotation marks around it).
void append_escaped(std::string& out, std::string_view text) {
  // Escapes use lower-case hex digits.
  static constexpr char hex[] = "0123456789abcdef";
  const char* p = text.data();
  const char* end = p + text.size();
  for (;;) {
    const char* q = detail::find_string_special(p, end);
    out.append(p, q);
    if (q == end) return;
    char c = *q;
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\r':
        out.append("\\r");
        break;
      default: {
        auto byte = static_cast<unsigned char>(c);
        char escape[6] = {'\\', 'u', '0', '0', hex[byte >> 4], hex[byte & 0xF]};
        out.append(escape, sizeof escape);
      }
    }
    p = q + 1;
  }
}

}  // namespace

// The output is at least as long as the input, so that length is reserved up front.
std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text);
  return out;
}

void Writer::append_quoted(std::string_view text) {
  out_.push_back('"');
  append_escaped(out_, text);
  out_.push_back('"');
}

// Twenty digits cover the largest uint64, and twenty characters with the sign cover the smallest
// int64, so the 24-byte buffer is enough.
void Writer::number(std::uint64_t value) {
  before_value();
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out_.append(buffer, result.ptr);
}

void Writer::number(std::int64_t value) {
  before_value();
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out_.append(buffer, result.ptr);
}

// JSON has no NaN or infinity, so these are written as null. to_chars without a format gives the
// shortest text that reads back to the same double.
void Writer::number(double value) {
  if (!std::isfinite(value)) {
    null();
    return;
  }
  before_value();
  char buffer[32];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  out_.append(text);
  // Keep a double recognisable as one when read back.
  if (text.find_first_of(".e") == std::string_view::npos) out_.append(".0");
}

// Containers are written recursively, and objects in nlohmann's own key order. Binary data is
// written as an array of byte numbers, and a discarded value is written as null.
void Writer::value(const nlohmann::json& json_value) {
  using Type = nlohmann::json::value_t;
  switch (json_value.type()) {
    case Type::object:
      begin_object();
      for (auto it = json_value.begin(); it != json_value.end(); ++it) {
        key(it.key());
        this->value(*it);
      }
      end_object();
      return;
    case Type::array:
      begin_array();
      for (const auto& item : json_value) this->value(item);
      end_array();
      return;
    case Type::string:
      string(json_value.get_ref<const std::string&>());
      return;
    case Type::boolean:
      boolean(json_value.get<bool>());
      return;
    case Type::number_integer:
      number(json_value.get<std::int64_t>());
      return;
    case Type::number_unsigned:
      number(json_value.get<std::uint64_t>());
      return;
    case Type::number_float:
      number(json_value.get<double>());
      return;
    case Type::binary:
      begin_array();
      for (std::uint8_t byte : json_value.get_binary()) number(std::uint64_t{byte});
      end_array();
      return;
    case Type::null:
    case Type::discarded:
      null();
      return;
  }
}

}  // namespace zelkor::common::json
