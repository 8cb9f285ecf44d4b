/*
 * Tests the manifest's JSON form: a small two-file manifest must serialize to one exact compact
 * and one exact pretty text, and every equivalent document must read back to the same value and
 * therefore the same compact bytes. Each malformed document must fail with one exact message and
 * line and column. Further tests read single records from a shared json::Reader cursor and check
 * the key-to-field-number table. They also check which relative paths validate_manifest_path
 * accepts, and that normal_path_text matches std::filesystem's lexical normalisation.
 */
#include "zelkor/patch/manifest.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "manifest_internal.h"
#include "zelkor/test_support/test.h"

namespace zelkor::patch {
namespace {

// The reference value: installBytes 300 is the sum of the file sizes 300 and 0, the first file's
// chunks have sizes 200 + 100 = 300 with stored sizes 120 and 80, the empty file has no chunks and
// launch has no args.
Manifest small_manifest() {
  return Manifest{
      .format_version = 1,
      .channel = "live",
      .version = "1.2.3",
      .build_id = "b42",
      .chunk_base_url = "https://cdn.zelkor.gg/chunks",
      .install_bytes = 300,
      .files = {{"Game/game.exe", 300, "b3:aa", {{"b3:c1", 200, 120}, {"b3:c2", 100, 80}}},
                {"Content/empty.pak", 0, "b3:e", {}}},
      .launch = {"Game/game.exe", {}},
      .signature = std::nullopt,
  };
}

// Members appear in declaration order with no spaces, an absent signature writes no member at all,
// and empty arrays are written as [].
constexpr std::string_view kSmallCompact =
    R"({"formatVersion":1,"channel":"live","version":"1.2.3","buildId":"b42",)"
    R"("chunkBaseUrl":"https://cdn.zelkor.gg/chunks","installBytes":300,"files":[)"
    R"({"path":"Game/game.exe","size":300,"hash":"b3:aa","chunks":[{"id":"b3:c1","size":200,"stored":120},)"
    R"({"id":"b3:c2","size":100,"stored":80}]},{"path":"Content/empty.pak","size":0,"hash":"b3:e","chunks":[]}],)"
    R"("launch":{"exe":"Game/game.exe","args":[]}})";

// Two spaces of indent per level, one member or element per line, and empty arrays kept as [] on
// one line.
constexpr std::string_view kSmallPretty = R"({
  "formatVersion": 1,
  "channel": "live",
  "version": "1.2.3",
  "buildId": "b42",
  "chunkBaseUrl": "https://cdn.zelkor.gg/chunks",
  "installBytes": 300,
  "files": [
    {
      "path": "Game/game.exe",
      "size": 300,
      "hash": "b3:aa",
      "chunks": [
        {
          "id": "b3:c1",
          "size": 200,
          "stored": 120
        },
        {
          "id": "b3:c2",
          "size": 100,
          "stored": 80
        }
      ]
    },
    {
      "path": "Content/empty.pak",
      "size": 0,
      "hash": "b3:e",
      "chunks": []
    }
  ],
  "launch": {
    "exe": "Game/game.exe",
    "args": []
  }
})";

// Replaces only the first occurrence; a missing pattern records a failure and returns the text
// unchanged, so a case whose pattern no longer matches fails instead of quietly testing the base
// document.
std::string replace(std::string text, std::string_view from, std::string_view to) {
  std::size_t at = text.find(from);
  if (at == std::string::npos)
    ADD_FAILURE() << "no " << from << " in " << text;
  else
    text.replace(at, from.size(), to);
  return text;
}

// An accepted document yields "<accepted>", which no expected message equals, so acceptance of a
// bad case shows up as a mismatch.
std::string error_of(std::string_view text) {
  auto result = Manifest::deserialize(text);
  return result ? std::string("<accepted>") : result.error().message();
}

TEST(ManifestForms, WritesExactCompactAndPrettyBytes) {
  const Manifest m = small_manifest();
  EXPECT_EQ(m.serialize(), kSmallCompact);
  EXPECT_EQ(m.serialize_pretty(), kSmallPretty);
  // Both texts must read to the same value and write back to both exact texts, so reading then
  // writing reproduces either form byte for byte.
  for (std::string_view text : {kSmallCompact, kSmallPretty}) {
    auto read = Manifest::deserialize(text);
    ASSERT_OK(read);
    EXPECT_EQ(*read, m);
    EXPECT_EQ(read->serialize(), kSmallCompact);
    EXPECT_EQ(read->serialize_pretty(), kSmallPretty);
  }

  // A signature comes last, after launch; args are written as given.
  Manifest signed_manifest = m;
  signed_manifest.signature = "sig";
  signed_manifest.launch.args = {"-x", ""};
  EXPECT_TRUE(
      signed_manifest.serialize().ends_with(R"("launch":{"exe":"Game/game.exe","args":["-x",""]},"signature":"sig"})"));
  EXPECT_TRUE(signed_manifest.serialize_pretty().ends_with(
      "  \"launch\": {\n    \"exe\": \"Game/game.exe\",\n    \"args\": [\n      \"-x\",\n      \"\"\n    ]\n  },\n"
      "  \"signature\": \"sig\"\n}"));
  // The pretty text with a signature and non-empty args reads back equal, so the reader takes the
  // signature member as well as writing it.
  EXPECT_EQ(Manifest::deserialize(signed_manifest.serialize_pretty()).value(), signed_manifest);
}

TEST(ManifestForms, EquivalentDocumentsReadAlike) {
  // Each of these describes the small manifest, so each also gives the same
  // compact bytes, the input of the manifest hash.
  const std::string documents[] = {
      std::string(kSmallCompact) + "\n \n",
      // Other member order, unknown keys at every level (nested, repeated), null signature, no args.
      R"({"launch":{"exe":"Game/game.exe","x":{"args":[1]}},"signature":null,"x":[{"y":{"z":[null,1.5e3]}}],)"
      R"("files":[{"chunks":[{"stored":120,"id":"b3:c1","extra":"\"]}","size":200},)"
      R"({"id":"b3:c2","size":100,"stored":80}],"hash":"b3:aa","size":300,"path":"Game/game.exe"},)"
      R"({"path":"Content/empty.pak","size":0,"hash":"b3:e","chunks":[],"x":true,"x":false}],)"
      R"("installBytes":300,"chunkBaseUrl":"https:\/\/cdn.zelkor.gg\/chunks","buildId":"b42",)"
      R"("version":"1.2.3","channel":"liv\u0065","formatVersion":1})",
      // Array forms, mixed with object forms at other levels: 8 elements, then 9 ending in null.
      R"([1,"live","1.2.3","b42","https://cdn.zelkor.gg/chunks",300,)"
      R"([["Game/game.exe",300,"b3:aa",[["b3:c1",200,120],{"id":"b3:c2","size":100,"stored":80}]],)"
      R"({"path":"Content/empty.pak","size":0,"hash":"b3:e","chunks":[]}],["Game/game.exe"]])",
      R"([1,"live","1.2.3","b42","https://cdn.zelkor.gg/chunks",300,)"
      R"([["Game/game.exe",300,"b3:aa",[["b3:c1",200,120],["b3:c2",100,80]]],)"
      R"(["Content/empty.pak",0,"b3:e",[]]],["Game/game.exe",[]],null])",
  };
  for (const std::string& text : documents) {
    auto read = Manifest::deserialize(text);
    ASSERT_OK(read) << text;
    EXPECT_EQ(*read, small_manifest()) << text;
    EXPECT_EQ(read->serialize(), kSmallCompact);
  }
}

TEST(ManifestForms, EscapesTexts) {
  Manifest m = small_manifest();
  // The literal is split after \x1F because a hex escape takes every hex digit that follows, and
  // the e would otherwise join it.
  m.version =
      "a\tb\"c\\d\x1F"
      "e/f\xC3\xA9";
  EXPECT_NE(m.serialize().find(R"("version":"a\tb\"c\\d\u001fe/f)"
                               "\xC3\xA9\""),
            std::string::npos);
  EXPECT_NE(m.serialize_pretty().find(R"("version": "a\tb\"c\\d\u001fe/f)"
                                      "\xC3\xA9\""),
            std::string::npos);
  EXPECT_EQ(Manifest::deserialize(m.serialize()).value(), m);
}

TEST(ManifestReader, RefusesWithExactTexts) {
  const std::string base(kSmallCompact);
  struct Case {
    std::string text;
    std::string_view message;
  };
  // Columns point at the last character read: for the duplicate channel that is the colon after
  // the second key (column 46), for 4294967296 its last digit. u32 fields refuse 2^32, u64 fields
  // refuse -1, and 1.0 or 1e3 are refused as floating point though integral. An array form may
  // drop trailing optional elements (an 8-element Manifest or a 1-element LaunchSpec was accepted
  // above), yet a shorter one is refused with the full count in the message.
  const Case cases[] = {
      {replace(base, R"("channel":"live",)", R"("channel":"live","channel":"live",)"),
       "duplicate field `channel` at line 1 column 46"},
      {replace(base, R"("args":[]}})", R"("args":[]},"signature":null,"signature":null})"),
       "duplicate field `signature` at line 1 column 420"},
      {replace(base, R"("version":"1.2.3","buildId":"b42",)", ""), "missing field `version` at line 1 column 357"},
      {R"({"formatVersion":1,"channel":"c"})", "missing field `version` at line 1 column 33"},
      {replace(base, R"("exe":"Game/game.exe",)", ""), "missing field `exe` at line 1 column 368"},
      // Number limits.
      {replace(base, R"("formatVersion":1)", R"("formatVersion":4294967296)"),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 27"},
      {replace(base, R"("size":200)", R"("size":4294967296)"),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 235"},
      {replace(base, R"("stored":120)", R"("stored":4294967296)"),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 248"},
      {replace(base, R"("installBytes":300)", R"("installBytes":-1)"),
       "invalid value: integer `-1`, expected u64 at line 1 column 133"},
      {replace(base, R"("size":300)", R"("size":-1)"),
       "invalid value: integer `-1`, expected u64 at line 1 column 177"},
      {replace(base, R"("formatVersion":1)", R"("formatVersion":1.0)"),
       "invalid type: floating point `1.0`, expected u32 at line 1 column 20"},
      {replace(base, R"("stored":120)", R"("stored":1e3)"),
       "invalid type: floating point `1e3`, expected u32 at line 1 column 241"},
      {replace(base, R"("installBytes":300)", R"("installBytes":"300")"),
       "invalid type: string \"300\", expected u64 at line 1 column 136"},
      {replace(base, R"("buildId":"b42")", R"("buildId":null)"),
       "invalid type: null, expected a string at line 1 column 68"},
      {replace(base, R"("files":[)", R"("files":null,"x":[)"),
       "invalid type: null, expected a sequence at line 1 column 147"},
      {replace(base, R"("launch":{"exe":"Game/game.exe","args":[]})", R"("launch":"Game/game.exe")"),
       "invalid type: string \"Game/game.exe\", expected struct LaunchSpec at line 1 column 372"},
      // Array forms.
      {R"([1,"live","1.2.3","b42","u",300,[]])",
       "invalid length 7, expected struct Manifest with 9 elements at line 1 column 35"},
      {R"([1,"live","1.2.3","b42","u",300,[],["e"],null,"extra"])",
       "invalid length 10, expected struct Manifest with 9 elements at line 1 column 54"},
      {"[]", "invalid length 0, expected struct Manifest with 9 elements at line 1 column 2"},
      {R"([1,"c","v","b","u",0,[["p",0,"h"]],["e"]])",
       "invalid length 3, expected struct ManifestFile with 4 elements at line 1 column 33"},
      {R"([1,"c","v","b","u",0,[["p",0,"h",[["i",1]]]],["e"]])",
       "invalid length 2, expected struct ManifestChunk with 3 elements at line 1 column 41"},
      {R"([1,"c","v","b","u",0,[],[]])",
       "invalid length 0, expected struct LaunchSpec with 2 elements at line 1 column 26"},
      // Whole-document rules.
      {"\"manifest\"", "invalid type: string \"manifest\", expected struct Manifest at line 1 column 10"},
      {"3", "invalid type: integer `3`, expected struct Manifest at line 1 column 1"},
      {"true", "invalid type: boolean `true`, expected struct Manifest at line 1 column 4"},
      {"false", "invalid type: boolean `false`, expected struct Manifest at line 1 column 5"},
      {"null", "invalid type: null, expected struct Manifest at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \r\n\t ", "EOF while parsing a value at line 2 column 2"},
      {"\xEF\xBB\xBF" + base, "expected value at line 1 column 1"},
      {base + " x", "trailing characters at line 1 column 393"},
      {base + "\n{}", "trailing characters at line 2 column 1"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.text), c.message) << c.text;
}

// The largest value of each width is accepted: 4294967295 for u32 fields and 18446744073709551615
// for u64 fields.
TEST(ManifestReader, AcceptsTheEdgesOfEveryRange) {
  std::string text(kSmallCompact);
  text = replace(text, R"("formatVersion":1)", R"("formatVersion":4294967295)");
  text = replace(text, R"("size":200,"stored":120)", R"("size":4294967295,"stored":4294967295)");
  text = replace(text, R"("installBytes":300)", R"("installBytes":18446744073709551615)");
  // The first "size":0 is the empty file's, since none of the other sizes begins with 0.
  text = replace(text, R"("size":0)", R"("size":18446744073709551615)");
  auto read = Manifest::deserialize(text);
  ASSERT_OK(read);
  EXPECT_EQ(read->format_version, 4294967295u);
  EXPECT_EQ(read->files[0].chunks[0].size, 4294967295u);
  EXPECT_EQ(read->files[0].chunks[0].stored, 4294967295u);
  EXPECT_EQ(read->install_bytes, 18446744073709551615u);
  EXPECT_EQ(read->files[1].size, 18446744073709551615u);
  // Writing the read value gives the edited text exactly, so no digit of the largest values is
  // lost on the way.
  EXPECT_EQ(read->serialize(), text);
}

// Each record reader consumes one JSON value from the shared cursor and leaves it at the next, so
// space-separated values are read in turn: a file list mixing array and object forms, an empty
// chunk list, then a launch spec without args; finish() then succeeds with nothing left.
TEST(ManifestRecords, ReadAndWriteOneValueAtTheCursor) {
  common::json::Reader reader(
      R"([["a.pak",5,"h",[["c",5,3]]], {"path":"b","size":0,"hash":"h","chunks":[]}] [] ["x"])");
  auto files = read_file_list(reader);
  ASSERT_OK(files);
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0], (ManifestFile{"a.pak", 5, "h", {{"c", 5, 3}}}));
  EXPECT_EQ(read_chunk_list(reader).value(), std::vector<ManifestChunk>{});
  EXPECT_EQ(LaunchSpec::deserialize(reader).value(), (LaunchSpec{"x", {}}));
  EXPECT_TRUE(reader.finish());

  common::json::Reader short_file(R"(["a",1,"h"])");
  // The column, 11, is the closing bracket, where the fourth element was found missing.
  EXPECT_EQ(ManifestFile::deserialize(short_file).error().message(),
            "invalid length 3, expected struct ManifestFile with 4 elements at line 1 column 11");

  const ManifestFile file{"a", 1, "h", {{"c", 1, 2}}};
  EXPECT_EQ(file.serialize(), R"({"path":"a","size":1,"hash":"h","chunks":[{"id":"c","size":1,"stored":2}]})");
  EXPECT_EQ(file.chunks[0].serialize_pretty(), "{\n  \"id\": \"c\",\n  \"size\": 1,\n  \"stored\": 2\n}");
  EXPECT_EQ((LaunchSpec{"g", {}}.serialize_pretty()), "{\n  \"exe\": \"g\",\n  \"args\": []\n}");
  // A record written into an outer pretty writer is indented one level deeper than its stand-alone
  // pretty form, so records take their indentation from the writer they are given.
  common::json::Writer writer(common::json::Writer::Style::pretty);
  writer.begin_array();
  file.chunks[0].serialize(writer);
  writer.end_array();
  EXPECT_EQ(writer.text(), "[\n  {\n    \"id\": \"c\",\n    \"size\": 1,\n    \"stored\": 2\n  }\n]");
}

TEST(ManifestRecords, FieldFromKey) {
  // Field numbers run 1 to 9 in the order of the compact form, the same as positions in the array
  // form; matching is exact, so a different case, a snake_case spelling or the empty key has no
  // number.
  const std::pair<std::string_view, std::optional<unsigned>> cases[] = {
      {"formatVersion", 1}, {"channel", 2},      {"version", 3},   {"buildId", 4},
      {"chunkBaseUrl", 5},  {"installBytes", 6}, {"files", 7},     {"launch", 8},
      {"signature", 9},     {"Signature", {}},   {"build_id", {}}, {"", {}},
  };
  for (const auto& [key, field] : cases) EXPECT_EQ(manifest_field_from_key(key), field) << key;
}

TEST(ManifestPaths, Validation) {
  // Accepted: relative paths with dot components, doubled separators, names that merely contain
  // two dots, and a colon after a non-letter first character.
  const std::string_view valid[] = {"a/b", "a/./b", "a..b", "a/..b/c", "a\\b", ".", "a//b", "dir/file..", "1:x"};
  for (std::string_view path : valid) EXPECT_TRUE(validate_manifest_path(path)) << path;
  const std::string_view invalid[] = {"/a",       "\\a",   "\\\\server\\share",
                                      "C:",       "c:\\a", "Z:a/b",
                                      "..",       "../a",  "a/../b",
                                      "a\\..\\b", "..\\b", "a/..",
                                      "a\\..",    "a/../", std::string_view("a\0b", 3)};
  for (std::string_view path : invalid) EXPECT_FALSE(validate_manifest_path(path)) << path;
  EXPECT_EQ(validate_manifest_path("a/../b").error().message(), "invalid manifest path: a/../b");
  EXPECT_EQ(validate_manifest_path(std::string_view("a\0b", 3)).error().message(), "invalid manifest path: a\\u0000b");
  // Named as the manifest spells it: a backslash is one backslash.
  EXPECT_EQ(validate_manifest_path("..\\canary\\evil.txt").error().message(),
            "invalid manifest path: ..\\canary\\evil.txt");
  EXPECT_EQ(validate_manifest_path("a\t\x7f/../b").error().message(), "invalid manifest path: a\\u0009\\u007f/../b");
}

// The quick answer for a path that is normal already agrees with
// std::filesystem's for every spelling.
TEST(ManifestPaths, NormalText) {
  // Doubled, leading and trailing separators, dot and dot-dot components, names containing dots,
  // the root, the empty path and backslashes; each must equal lexically_normal().native() exactly.
  const std::string_view paths[] = {"a",   "a/b", "a/b/c.pak", "a//b", "a/./b", "./a",  "a/.",    "a/",      "a/b/",
                                    ".",   "..",  "a/../b",    "a/..", "/a/b",  "//a",  "/",      "",        "a\\b",
                                    "..a", "a..", ".a/b.",     "a/.b", "/a//b", "/./a", "a/b/..", "a\\..\\b"};
  for (std::string_view path : paths) {
    EXPECT_EQ(normal_path_text(path), std::filesystem::path(path).lexically_normal().native()) << path;
  }
}

}  // namespace
}  // namespace zelkor::patch
