// The one strict JSON reader and writer of the system.
//
// Records are described once as a table of fields by specialising
// `json::Record<T>`:
//
//   template <>
//   struct zelkor::common::json::Record<Settings> {
//     static constexpr std::string_view name = "Settings";
//     static constexpr auto fields = std::make_tuple(json::required("apiBase", &Settings::api_base),
//                                                    json::optional("channel", &Settings::channel));
//   };
//
// and `json::parse<Settings>(text)`, `json::write(value)` and
// `json::write_pretty(value)` then read and write it. A record is read in
// object form (any member order, unknown keys skipped, duplicates and missing
// required members refused) or in array form (members in declared order,
// optional members only at the end). An optional member that is absent keeps
// the value the record has when value-initialised (its member initialiser).
// Writing puts members in declared order and leaves out an empty
// std::optional.
//
// Dynamic documents (API answers, command arguments, page messages) are read
// into an nlohmann::json value by the same lexer, with `parse_value`.
//
// Every reader error ends with " at line {L} column {C}": the 1-based line and
// the number of bytes of that line read when the problem was found.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "zelkor/common/error.h"

namespace zelkor::common::json {

// ---------------------------------------------------------------------------
// Reader: a cursor over one UTF-8 document.
//
// Reading functions return true on success; on failure they record the first
// error (see `error()`) and return false, after which the reader must not be
// used further except to take the error.

class Reader {
 public:
  enum class Next { item, end, error };

  explicit Reader(std::string_view text);
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Skips JSON whitespace (space, tab, LF, CR) and returns the next byte
  // without consuming it, or -1 at the end of the text.
  int peek();
  // Consumes the byte that peek() returned.
  void advance();
  // Bytes consumed so far.
  std::size_t offset() const;

  // Values. Each reads one whole value at the cursor; a value of another JSON
  // type is refused with "invalid type: {found}, expected {expected}".
  bool read_string(std::string& out);
  bool read_null();
  bool read_bool(bool& out);
  // An integer without fraction or exponent within [min, max] (unsigned
  // variants with min 0). `expected` names the type in errors ("u32").
  bool read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected);
  bool read_signed(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view expected);
  bool read_double(double& out);
  // Any JSON value, however deeply nested, checked and dropped.
  bool skip_value();
  // Any JSON value as a dynamic value; integers become integer values, other
  // numbers doubles; a key given twice in one object keeps its last value.
  bool read_value(nlohmann::json& out);

  // Objects. After '{' has been consumed: object_first() and then, after each
  // member value, object_next() report whether a member follows (its key is
  // next), the object ended ('}' consumed), or an error was recorded.
  // read_key() reads the key and the ':' after it; the view lives until the
  // next read.
  Next object_first();
  Next object_next();
  bool read_key(std::string_view& key);
  // Arrays, the same way after '[' has been consumed.
  Next array_first();
  Next array_next();

  // The document must end here, apart from whitespace ("trailing characters").
  bool finish();

  // Errors. fail() records `message` at the cursor; fail_type() describes the
  // value that starts at the cursor as "invalid type: {found}, expected
  // {expected}" (or reports the syntax error met while reading it).
  bool fail(std::string message);
  bool fail_after_peek(std::string message);  // counts the byte peek() returned
  bool fail_type(std::string_view expected);
  bool failed() const;
  // The recorded error with its line and column.
  Error error() const;

 private:
  // Internals: the inline fast paths are in json_detail.h, the rest in json.cpp.
  bool fail_at(const char* where, std::string message);
  bool read_unsigned_slow(std::uint64_t& out, std::uint64_t max, std::string_view expected);
  bool read_string_slow(std::string& out);
  bool read_key_slow(std::string_view& key);
  bool decode_string(std::string* out);
  bool scan_number(bool& integral);
  bool read_literal(std::string_view word);
  bool read_value_at(nlohmann::json& out, int depth);
  bool eof_error(std::string_view what);

  const char* begin_;
  const char* p_;
  const char* end_;
  std::string key_scratch_;
  bool failed_ = false;
  const char* error_at_ = nullptr;
  std::string message_;
};

// ---------------------------------------------------------------------------
// Writer: compact (no whitespace) or pretty (two-space indent, LF line
// breaks, "key": value, empty containers "[]" and "{}", no final newline).

class Writer {
 public:
  enum class Style { compact, pretty };

  explicit Writer(Style style = Style::compact);

  bool pretty() const;
  // Room for this many bytes of output, to spare reallocations of large texts.
  void reserve(std::size_t bytes);

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // A member's key; its value follows.
  void key(std::string_view name);

  void string(std::string_view text);
  void number(std::uint64_t value);
  void number(std::int64_t value);
  void number(double value);  // not finite: null
  void boolean(bool value);
  void null();
  // A dynamic value; objects come out in the value's own (key-sorted) order.
  void value(const nlohmann::json& json_value);

  const std::string& text() const;
  std::string take();

 private:
  // Internals, in json_detail.h and json.cpp.
  void before_value();
  void separate();
  void close(char bracket);
  void newline(std::size_t depth);
  void append_quoted(std::string_view text);

  std::string out_;
  std::vector<unsigned char> open_;  // per open container: is-array and has-items bits
  bool pretty_;
};

// The text with this writer's escapes (no quotation marks around it).
std::string escaped(std::string_view text);

// ---------------------------------------------------------------------------
// Record descriptions.

template <class C, class M>
struct Field {
  using Class = C;
  using Member = M;
  std::string_view key;
  M C::*member;
  bool required;
};

template <class C, class M>
constexpr Field<C, M> required(std::string_view key, M C::*member) {
  return {key, member, true};
}
template <class C, class M>
constexpr Field<C, M> optional(std::string_view key, M C::*member) {
  return {key, member, false};
}

// Specialise with `name` and `fields` (a tuple of required()/optional()).
template <class T>
struct Record {};

template <class T>
concept Described = requires {
  Record<T>::name;
  Record<T>::fields;
};

// How one member type is read and written. Provided for std::string, bool,
// the fixed-width integers (named "u8" ... "i64" in errors), double,
// std::optional<T> (null is none), std::vector<T>, nlohmann::json and every
// Described record. Specialise for new member types with
// `static bool read(Reader&, T&)` and `static void write(Writer&, const T&)`.
template <class T, class = void>
struct Codec;

// The index of the member a key names in the record's table, or none.
template <Described T>
std::optional<std::size_t> field_index(std::string_view key);

// ---------------------------------------------------------------------------
// Whole documents and single values.

// Reads one value at the reader's cursor.
template <class T>
bool read(Reader& r, T& out);

// Reads a whole document: exactly one value with only whitespace around it.
template <class T>
Result<T> parse(std::string_view text);

// Reads a whole dynamic document.
Result<nlohmann::json> parse_value(std::string_view text);

// Writes one value at the writer's position.
template <class T>
void write(Writer& w, const T& value);

// A whole document, compact or pretty.
template <class T>
std::string write(const T& value);
template <class T>
std::string write_pretty(const T& value);

}  // namespace zelkor::common::json

// Implementation details follow. Clients should ignore them.
#include "zelkor/common/json_detail.h"
