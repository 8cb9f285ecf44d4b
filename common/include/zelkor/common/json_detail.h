// Implementation details of json.h, which includes this file at its end:
// the reader's and writer's inline fast paths, the word-at-a-time scanner and
// the template machinery that reads and writes records. Clients should ignore
// it and include json.h.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "zelkor/common/json.h"

namespace zelkor::common::json {

namespace detail {

// Only the four whitespace characters JSON allows are skipped. A form feed or a vertical tab stops
// the skipping, and peek returns it as the next character.
inline bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Finds the first '"', '\\' or control character in [p, end), else end.
inline const char* find_string_special(const char* p, const char* end) {
  // The word-at-a-time scan loads 8 bytes as one little-endian word, so the lowest byte of the
  // word is the first byte in the text. On other byte orders only the byte loop below runs.
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      std::uint64_t quote = w ^ (kOnes * '"');
      std::uint64_t slash = w ^ (kOnes * '\\');
      // Each term marks a byte's high bit where that byte is the quote, the backslash or below
      // 0x20. XOR turns a match into zero, and subtracting one from every byte borrows into the
      // high bit for a zero byte (for a byte under 0x20 in the third term), while & ~ drops bytes
      // whose own high bit was set. Borrows may mark bytes above a real hit but never below it, so
      // the lowest mark is exact.
      std::uint64_t hits = ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | ((w - kOnes * 0x20) & ~w);
      hits &= kHighs;
      // countr_zero finds the lowest marked bit: a hit in the fourth byte marks bit 31, and 31 >>
      // 3 puts the result 3 bytes past p.
      if (hits != 0) return p + (std::countr_zero(hits) >> 3);
      p += 8;
    }
  }
  while (p != end && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20) ++p;
  // The byte loop above handles the tail of fewer than 8 bytes, or the whole range on big-endian
  // systems, and stops at end when nothing special is found.
  return p;
}

// The bits of Writer's per-container byte.
inline constexpr unsigned char kIsArrayBit = 1;
// This bit is set once a container has its first member or element, so later ones get a leading
// comma and, in pretty style, the closing bracket goes on its own line. The byte starts at 0 for
// an object and at kIsArrayBit for an array.
inline constexpr unsigned char kHasItemsBit = 2;

}  // namespace detail

// ---------------------------------------------------------------------------
// Reader: the hot paths

inline Reader::Reader(std::string_view text) : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

// peek moves p_ past the whitespace for good. It returns the next byte as 0..255, or -1 at the
// end, so callers can tell the end of input apart from any character.
inline int Reader::peek() {
  while (p_ != end_ && detail::is_space(*p_)) ++p_;
  return p_ != end_ ? static_cast<unsigned char>(*p_) : -1;
}

inline void Reader::advance() { ++p_; }

inline std::size_t Reader::offset() const { return static_cast<std::size_t>(p_ - begin_); }

inline bool Reader::failed() const { return failed_; }

// In the fast path a string with no escape and no control character is copied straight from the
// input. An escape, a raw control character or a missing closing quote goes to read_string_slow,
// with p_ still on the opening quote.
inline bool Reader::read_string(std::string& out) {
  if (peek() != '"') return fail_type("a string");
  const char* start = p_ + 1;
  const char* q = detail::find_string_special(start, end_);
  if (q != end_ && *q == '"') {
    out.assign(start, q);
    p_ = q + 1;
    return true;
  }
  return read_string_slow(out);
}

// The key is a view into the input text itself, valid only while that text lives, and keys with
// escapes go through read_key_slow. The colon is consumed as well, so the caller's next read
// starts at the value.
inline bool Reader::read_key(std::string_view& key) {
  // object_first/object_next have checked that a '"' is next.
  const char* start = p_ + 1;
  const char* q = detail::find_string_special(start, end_);
  if (q == end_ || *q != '"') return read_key_slow(key);
  key = std::string_view(start, static_cast<std::size_t>(q - start));
  p_ = q + 1;
  // The second peek tells the end of input apart from a wrong character, so a truncated object is
  // reported as the end of input.
  if (peek() != ':') [[unlikely]]
    return peek() < 0 ? eof_error("an object") : fail_after_peek("expected `:`");
  ++p_;
  return true;
}

// This runs after each member. A comma must be followed by a key, which rejects a trailing comma
// as in {"a":1,}. The '"' is left unread for read_key, which starts at p_ + 1.
inline Reader::Next Reader::object_next() {
  int c = peek();
  if (c == ',') {
    ++p_;
    c = peek();
    if (c == '"') [[likely]]
      return Next::item;
    if (c == '}') return fail_after_peek("trailing comma"), Next::error;
    return (c < 0 ? eof_error("an object") : fail_after_peek("key must be a string")), Next::error;
  }
  if (c == '}') {
    ++p_;
    return Next::end;
  }
  return (c < 0 ? eof_error("an object") : fail_after_peek("expected `,` or `}`")), Next::error;
}

// After a comma, any character other than ']' or the end of input counts as the start of an
// element. The element's own codec then checks it.
inline Reader::Next Reader::array_next() {
  int c = peek();
  if (c == ',') {
    ++p_;
    c = peek();
    if (c == ']') return fail_after_peek("trailing comma"), Next::error;
    if (c < 0) return eof_error("a list"), Next::error;
    return Next::item;
  }
  if (c == ']') {
    ++p_;
    return Next::end;
  }
  return (c < 0 ? eof_error("a list") : fail_after_peek("expected `,` or `]`")), Next::error;
}

// Example: for "42," the digits 4 and 2 are read, the scan stops at ',', and with 42 <= max
// exactly two bytes are consumed. Nineteen digits stay below 10^19, which fits in 64 bits, so the
// fast path cannot overflow. A twentieth digit, a fraction or an exponent sets `more`, and a value
// above max fails its test; both reach the slow path with p_ unmoved.
inline bool Reader::read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected) {
  int c = peek();
  if (c >= '1' && c <= '9') {
    // Fast path: up to 19 digits cannot overflow.
    const char* q = p_;
    std::uint64_t v = 0;
    const char* limit = end_ - q > 19 ? q + 19 : end_;
    while (q != limit && static_cast<unsigned char>(*q - '0') < 10) v = v * 10 + static_cast<unsigned>(*q++ - '0');
    bool more = q != end_ && (static_cast<unsigned char>(*q - '0') < 10 || *q == '.' || *q == 'e' || *q == 'E');
    if (!more && v <= max) {
      p_ = q;
      out = v;
      return true;
    }
  } else if (c == '0') {
    const char* q = p_ + 1;
    bool more = q != end_ && (static_cast<unsigned char>(*q - '0') < 10 || *q == '.' || *q == 'e' || *q == 'E');
    if (!more) {
      p_ = q;
      out = 0;
      return true;
    }
  }
  // The slow path gives every error: range, fraction, exponent, wrong type.
  return read_unsigned_slow(out, max, expected);
}

// ---------------------------------------------------------------------------
// Writer: the hot paths

inline Writer::Writer(Style style) : pretty_(style == Style::pretty) {}

inline bool Writer::pretty() const { return pretty_; }

inline void Writer::reserve(std::size_t bytes) { out_.reserve(bytes); }

inline void Writer::begin_object() {
  before_value();
  out_.push_back('{');
  // Each container pushes a fresh byte. Every begin call needs a matching end call, since close
  // pops this stack.
  open_.push_back(0);
}

inline void Writer::end_object() { close('}'); }

inline void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  open_.push_back(detail::kIsArrayBit);
}

inline void Writer::end_array() { close(']'); }

// An object's member gets its comma and indentation here, through separate. The value that follows
// then adds none, because before_value only separates inside arrays.
inline void Writer::key(std::string_view name) {
  separate();
  append_quoted(name);
  out_.push_back(':');
  if (pretty_) out_.push_back(' ');
}

inline void Writer::string(std::string_view text) {
  before_value();
  append_quoted(text);
}

inline void Writer::boolean(bool value) {
  before_value();
  out_.append(value ? "true" : "false");
}

inline void Writer::null() {
  before_value();
  out_.append("null");
}

inline const std::string& Writer::text() const { return out_; }

inline std::string Writer::take() { return std::move(out_); }

// Nothing precedes a value at top level or right after a key. Inside an array, each element gets
// its separator here.
inline void Writer::before_value() {
  if (!open_.empty() && (open_.back() & detail::kIsArrayBit)) separate();
}

// This needs an open container, because open_.back() on an empty stack is undefined. That is why
// before_value checks first, and why key may only be called inside an object.
inline void Writer::separate() {
  unsigned char& top = open_.back();
  if (top & detail::kHasItemsBit) out_.push_back(',');
  top |= detail::kHasItemsBit;
  // Indentation is two spaces per open container. For example, a member of an object inside an
  // array starts on a new line with four spaces.
  if (pretty_) newline(open_.size());
}

// newline uses the depth after the pop, so the bracket lines up with its opener's line. An empty
// container stays {} or [].
inline void Writer::close(char bracket) {
  bool had_items = open_.back() & detail::kHasItemsBit;
  open_.pop_back();
  if (pretty_ && had_items) newline(open_.size());
  out_.push_back(bracket);
}

inline void Writer::newline(std::size_t depth) {
  out_.push_back('\n');
  out_.append(2 * depth, ' ');
}

// ---------------------------------------------------------------------------
// Codecs of the member types json.h names

template <>
struct Codec<std::string> {
  static bool read(Reader& r, std::string& out) { return r.read_string(out); }
  static void write(Writer& w, const std::string& v) { w.string(v); }
};

template <>
struct Codec<bool> {
  static bool read(Reader& r, bool& out) { return r.read_bool(out); }
  static void write(Writer& w, bool v) { w.boolean(v); }
};

namespace detail {

template <class T>
struct IntegerName;
template <>
struct IntegerName<std::uint8_t> {
  static constexpr std::string_view value = "u8";
};
template <>
struct IntegerName<std::uint16_t> {
  static constexpr std::string_view value = "u16";
};
template <>
struct IntegerName<std::uint32_t> {
  static constexpr std::string_view value = "u32";
};
template <>
struct IntegerName<std::uint64_t> {
  static constexpr std::string_view value = "u64";
};
template <>
struct IntegerName<std::int8_t> {
  static constexpr std::string_view value = "i8";
};
template <>
struct IntegerName<std::int16_t> {
  static constexpr std::string_view value = "i16";
};
template <>
struct IntegerName<std::int32_t> {
  static constexpr std::string_view value = "i32";
};
template <>
struct IntegerName<std::int64_t> {
  static constexpr std::string_view value = "i64";
};

}  // namespace detail

// This codec covers every integer type but bool, which has its own codec. Values are read as
// 64-bit numbers and checked against T's limits before narrowing, so the cast keeps the value. For
// example, 300 for a uint8_t fails, with "u8" passed as what was expected.
template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static bool read(Reader& r, T& out) {
    if constexpr (std::is_unsigned_v<T>) {
      std::uint64_t v;
      if (!r.read_unsigned(v, std::numeric_limits<T>::max(), detail::IntegerName<T>::value)) return false;
      out = static_cast<T>(v);
    } else {
      std::int64_t v;
      if (!r.read_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                         detail::IntegerName<T>::value))
        return false;
      out = static_cast<T>(v);
    }
    return true;
  }
  // Writing widens the value to the 64-bit overloads of Writer::number.
  static void write(Writer& w, T v) {
    if constexpr (std::is_unsigned_v<T>) {
      w.number(static_cast<std::uint64_t>(v));
    } else {
      w.number(static_cast<std::int64_t>(v));
    }
  }
};

template <>
struct Codec<double> {
  static bool read(Reader& r, double& out) { return r.read_double(out); }
  static void write(Writer& w, double v) { w.number(v); }
};

template <class T>
struct Codec<std::optional<T>> {
  // Only a leading 'n' is taken as null. Anything else is read as T into a newly emplaced value.
  static bool read(Reader& r, std::optional<T>& out) {
    if (r.peek() == 'n') {
      if (!r.read_null()) return false;
      out.reset();
      return true;
    }
    return Codec<T>::read(r, out.emplace());
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write(w, *v);
    } else {
      w.null();
    }
  }
};

template <class T>
struct Codec<std::vector<T>> {
  // out is cleared first, so reading replaces its contents rather than appending. Each element is
  // default-constructed in place and then filled.
  static bool read(Reader& r, std::vector<T>& out) {
    out.clear();
    if (r.peek() != '[') return r.fail_type("a sequence");
    r.advance();
    // advance has stepped past '[', so array_first sees either ']' or the first element.
    for (Reader::Next next = r.array_first(); next != Reader::Next::end; next = r.array_next()) {
      if (next == Reader::Next::error) return false;
      if (!Codec<T>::read(r, out.emplace_back())) return false;
    }
    return true;
  }
  static void write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const T& item : v) Codec<T>::write(w, item);
    w.end_array();
  }
};

template <>
struct Codec<nlohmann::json> {
  static bool read(Reader& r, nlohmann::json& out) { return r.read_value(out); }
  static void write(Writer& w, const nlohmann::json& v) { w.value(v); }
};

// ---------------------------------------------------------------------------
// Records

namespace detail {

// The record writer uses this to leave out empty optional members.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
inline constexpr auto& fields_of = Record<T>::fields;

template <class T>
inline constexpr std::size_t field_count = std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::fields)>>;

template <class T, std::size_t I>
using member_type = typename std::tuple_element_t<I, std::remove_cvref_t<decltype(Record<T>::fields)>>::Member;

// The keys and required flags of every member are gathered into arrays at compile time from
// Record<T>::fields, in declaration order. So a member's index is the same in keys_of, in
// required_of and in the array form.
template <class T>
inline constexpr auto keys_of = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<std::string_view, sizeof...(I)>{std::get<I>(Record<T>::fields).key...};
}
(std::make_index_sequence<field_count<T>>{});

template <class T>
inline constexpr auto required_of = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<bool, sizeof...(I)>{std::get<I>(Record<T>::fields).required...};
}
(std::make_index_sequence<field_count<T>>{});

// The fewest elements an array form may hold: up to the last required member.
template <class T>
inline constexpr std::size_t min_elements = [] {
  std::size_t n = 0;
  for (std::size_t i = 0; i < field_count<T>; ++i)
    if (required_of<T>[i]) n = i + 1;
  return n;
}();

// The search is linear, comparing lengths first. It returns count when the key matches none, which
// callers treat as an unknown key.
inline std::size_t find_key(std::string_view key, const std::string_view* keys, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i)
    if (keys[i].size() == key.size() && std::memcmp(keys[i].data(), key.data(), key.size()) == 0) return i;
  return count;
}

// Cold error paths, kept out of line.
bool fail_struct_type(Reader& r, std::string_view name);
bool fail_missing(Reader& r, std::string_view key);
bool fail_duplicate(Reader& r, std::string_view key);
bool fail_length(Reader& r, std::size_t found, std::string_view name, std::size_t members);
// Skips the remaining elements of an over-long array form and reports its length.
bool fail_too_long(Reader& r, std::size_t members, std::string_view name);

template <class T, std::size_t... I>
bool read_member(Reader& r, T& out, std::size_t index, std::index_sequence<I...>) {
  bool ok = true;
  (void)((index == I ? (ok = Codec<member_type<T, I>>::read(r, out.*(std::get<I>(fields_of<T>).member)), true)
                     : false) ||
         ...);
  return ok;
}

template <class T>
bool read_object(Reader& r, T& out) {
  constexpr std::size_t n = field_count<T>;
  static_assert(n <= 64, "records of more than 64 members");
  // seen holds one bit per member index, hence the limit of 64 members. It catches duplicate keys
  // and missing required keys.
  std::uint64_t seen = 0;
  for (Reader::Next next = r.object_first(); next != Reader::Next::end; next = r.object_next()) {
    if (next == Reader::Next::error) return false;
    std::string_view key;
    if (!r.read_key(key)) return false;
    std::size_t index = find_key(key, keys_of<T>.data(), n);
    // Unknown keys are skipped along with their values, so extra members in the input are not
    // errors.
    if (index == n) {
      if (!r.skip_value()) return false;
      continue;
    }
    std::uint64_t bit = std::uint64_t{1} << index;
    // A known key seen twice fails even when its value would parse: {"a":1,"a":2} fails at the
    // second "a".
    if (seen & bit) return fail_duplicate(r, keys_of<T>[index]);
    seen |= bit;
    if (!read_member(r, out, index, std::make_index_sequence<n>{})) return false;
  }
  // Required members are checked only after the closing brace. Members that are not required and
  // are absent keep whatever out held.
  for (std::size_t i = 0; i < n; ++i)
    if (required_of<T>[i] && !(seen & (std::uint64_t{1} << i))) return fail_missing(r, keys_of<T>[i]);
  return true;
}

template <class T, std::size_t... I>
bool read_array(Reader& r, T& out, std::index_sequence<I...>) {
  constexpr std::size_t n = sizeof...(I);
  bool ok = true;
  bool ended = false;
  // The lambda runs once per member, in order. After an error or an early ']' it does nothing, so
  // the later members keep their values.
  auto element = [&](std::size_t index, auto& member) {
    using M = std::remove_cvref_t<decltype(member)>;
    if (!ok || ended) return;
    // The first element uses array_first, because the caller has consumed the '['. Later elements
    // need a comma, through array_next.
    Reader::Next next = index == 0 ? r.array_first() : r.array_next();
    if (next == Reader::Next::error) {
      ok = false;
    } else if (next == Reader::Next::end) {
      ended = true;
      // Example: with 4 members and min_elements 3, [1,2] ends at index 2 and fails, while [1,2,3]
      // ends at index 3 and succeeds.
      if (index < min_elements<T>) ok = fail_length(r, index, Record<T>::name, n);
    } else {
      ok = Codec<M>::read(r, member);
    }
  };
  (element(I, out.*(std::get<I>(fields_of<T>).member)), ...);
  if (!ok) return false;
  if (ended) return true;
  // With no members, nothing has read past the '[' yet, so array_first must see ']' at once.
  if (n == 0) {
    Reader::Next next = r.array_first();
    if (next == Reader::Next::end) return true;
    if (next == Reader::Next::error) return false;
    return fail_too_long(r, n, Record<T>::name);
  }
  // All n members were read, so anything but ']' here means extra elements.
  Reader::Next next = r.array_next();
  if (next == Reader::Next::end) return true;
  if (next == Reader::Next::error) return false;
  return fail_too_long(r, n, Record<T>::name);
}

}  // namespace detail

template <Described T>
struct Codec<T> {
  // A record reads from either form: an object by key, or an array by position.
  static bool read(Reader& r, T& out) {
    int c = r.peek();
    if (c == '{') {
      r.advance();
      return detail::read_object(r, out);
    }
    if (c == '[') {
      r.advance();
      return detail::read_array(r, out, std::make_index_sequence<detail::field_count<T>>{});
    }
    return detail::fail_struct_type(r, Record<T>::name);
  }

  // A record is always written in object form, with its members in declaration order. An empty
  // optional member is left out rather than written as null.
  static void write(Writer& w, const T& v) {
    w.begin_object();
    std::apply(
        [&](const auto&... field) {
          auto one = [&](const auto& f) {
            const auto& member = v.*(f.member);
            using M = std::remove_cvref_t<decltype(member)>;
            if constexpr (detail::IsOptional<M>::value) {
              if (!member) return;
            }
            w.key(f.key);
            Codec<M>::write(w, member);
          };
          (one(field), ...);
        },
        Record<T>::fields);
    w.end_object();
  }
};

// This gives the member's position in Record<T>::fields, or nullopt for a key the record does not
// have.
template <Described T>
std::optional<std::size_t> field_index(std::string_view key) {
  std::size_t index = detail::find_key(key, detail::keys_of<T>.data(), detail::field_count<T>);
  if (index == detail::field_count<T>) return std::nullopt;
  return index;
}

// ---------------------------------------------------------------------------
// Whole documents and single values

template <class T>
bool read(Reader& r, T& out) {
  return Codec<T>::read(r, out);
}

template <class T>
Result<T> parse(std::string_view text) {
  Reader r(text);
  // value starts value-initialized, so members the input leaves out keep their defaults. Both the
  // read and finish must succeed; either failure returns the reader's error.
  T value{};
  if (!Codec<T>::read(r, value) || !r.finish()) return std::unexpected(r.error());
  return value;
}

template <class T>
void write(Writer& w, const T& value) {
  Codec<T>::write(w, value);
}

template <class T>
std::string write(const T& value) {
  // The text is written in compact style, and take moves it out of the local writer.
  Writer w(Writer::Style::compact);
  Codec<T>::write(w, value);
  return w.take();
}

template <class T>
std::string write_pretty(const T& value) {
  Writer w(Writer::Style::pretty);
  Codec<T>::write(w, value);
  return w.take();
}

}  // namespace zelkor::common::json
