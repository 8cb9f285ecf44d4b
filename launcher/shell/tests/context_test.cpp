/*
 * Unit tests of the shell's context helpers, with no display needed: Brotli-compressed asset
 * lookup by exact key, whole-text glob matching, semantic version parsing and printing, facility
 * command naming, and the permission check for commands. Each test builds its inputs in place and
 * checks the results case by case.
 */
#include "zelkor/shell/context.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelkor/test_support/test.h"

namespace zelkor::shell {
namespace {

// Compresses in generic mode into a buffer of the encoder's worst-case size plus slack, then
// shrinks it to the real size; a failed compression fails the calling test.
std::vector<unsigned char> brotli(std::string_view text) {
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

std::string text_of(const std::vector<unsigned char>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(EmbeddedAssets, LookupDecodesEachFileByItsExactKey) {
  // Every seventh character is set to 'a' + i % 26, so at i = 7 it is 'h', and the
  // 300000-character text is not one repeated byte.
  std::string big(300000, 'x');
  for (std::size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  const std::vector<unsigned char> html = brotli("<!doctype html><p>hi</p>");
  const std::vector<unsigned char> script = brotli(big);
  const std::vector<unsigned char> empty = brotli("");
  // Three streams that must not decode: half of a valid stream, a complete stream followed by the
  // extra byte 0x42, and plain bytes that were never compressed.
  std::vector<unsigned char> truncated = script;
  truncated.resize(truncated.size() / 2);
  std::vector<unsigned char> trailing = html;
  trailing.push_back(0x42);
  const std::vector<unsigned char> garbage = {'n', 'o', 't', ' ', 'b', 'r'};

  const EmbeddedAsset table[] = {
      {"/index.html", html},    {"/assets/app.js", script},   {"/empty.txt", empty},
      {"/short.js", truncated}, {"/trailing.html", trailing}, {"/plain.txt", garbage},
  };
  EmbeddedAssets assets{table, {"'sha256-x'"}, {}};

  EXPECT_EQ(text_of(*assets.lookup("/index.html")), "<!doctype html><p>hi</p>");
  auto first = assets.lookup("/assets/app.js");
  ASSERT_TRUE(first);
  EXPECT_EQ(text_of(*first), big);
  // Each lookup hands out a buffer of its own.
  first->assign(3, 'z');
  EXPECT_EQ(text_of(*assets.lookup("/assets/app.js")), big);
  // An empty file decodes to a present but empty buffer, unlike a missing key.
  ASSERT_TRUE(assets.lookup("/empty.txt"));
  EXPECT_TRUE(assets.lookup("/empty.txt")->empty());

  // Unknown keys, near misses of a key, and stored bytes that do not decode.
  for (const char* key :
       {"/", "index.html", "/index.html/", "/INDEX.html", "/missing", "/short.js", "/trailing.html", "/plain.txt"}) {
    EXPECT_FALSE(assets.lookup(key)) << key;
  }
  // contains checks only the key, so it is true even where the stored bytes do not decode.
  EXPECT_TRUE(assets.contains("/plain.txt"));
  EXPECT_FALSE(assets.contains("/missing"));
}

// Patterns must match the whole text. * matches any run, including an empty one; ? matches exactly
// one character; brackets take sets, ranges and ! for negation; a ] placed first is literal; a
// backslash escapes the next character.
TEST(GlobPattern, MatchesWholeTexts) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  const Case cases[] = {
      {"main", "main", true},
      {"main", "Main", false},
      {"main", "main2", false},
      {"main", "xmain", false},
      {"main", "", false},
      {"", "", true},
      {"*", "", true},
      {"*", "anything", true},
      {"ma*", "main", true},
      {"*in", "main", true},
      {"m*n", "mn", true},
      {"m*n", "mainx", false},
      {"*a*b*", "xxaxxbxx", true},
      {"*a*b*", "xxbxxaxx", false},
      {"m?in", "main", true},
      {"m?in", "min", false},
      {"[mn]ain", "nain", true},
      {"[!m]ain", "main", false},
      {"[!m]ain", "rain", true},
      {"win[0-9]", "win7", true},
      {"win[0-9]", "winx", false},
      {"[]]", "]", true},
      {"\\*", "*", true},
      {"\\*", "a", false},
  };
  for (const Case& c : cases) {
    auto pattern = GlobPattern::compile(c.pattern);
    ASSERT_TRUE(pattern) << c.pattern;
    EXPECT_EQ(pattern->matches(c.text), c.matches) << c.pattern << " vs " << c.text;
  }
  // An unclosed bracket and a trailing backslash do not compile.
  for (const char* bad : {"[abc", "main\\", "[!"}) {
    EXPECT_FALSE(GlobPattern::compile(bad)) << bad;
  }
}

// Exactly three numeric parts with no leading zeros, then an optional non-empty pre-release after
// - and build after +. Printing gives back the same text.
TEST(SemanticVersion, ParsesAndPrints) {
  auto plain = parse_semantic_version("0.0.1");
  ASSERT_OK(plain);
  EXPECT_EQ(*plain, (SemanticVersion{0, 0, 1, "", ""}));
  auto full = parse_semantic_version("1.20.3-rc.1+build.7");
  ASSERT_OK(full);
  EXPECT_EQ(*full, (SemanticVersion{1, 20, 3, "rc.1", "build.7"}));
  EXPECT_EQ(to_string(*full), "1.20.3-rc.1+build.7");
  for (const char* bad :
       {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3+", "1.2.3-01", "1..3", "1.2.3-a..b", " 1.2.3"}) {
    EXPECT_FALSE(parse_semantic_version(bad)) << bad;
  }
}

// A "core:" prefix is dropped from the facility name, and the result has the form
// plugin:<facility>|<command>.
TEST(FacilityCommandName, DropsTheCorePrefix) {
  EXPECT_EQ(facility_command_name("core:window", "set_size"), "plugin:window|set_size");
  EXPECT_EQ(facility_command_name("dialog", "open"), "plugin:dialog|open");
  EXPECT_TRUE(is_facility_command("plugin:event|listen"));
  EXPECT_FALSE(is_facility_command("login"));
}

// Each grant allows its command only from one origin rule and only for windows whose label matches
// the glob "main".
TEST(CheckCommand, DecidesByNameOriginAndWindow) {
  auto main_only = [](OriginRule origin) {
    return AllowedCommand{origin, {*GlobPattern::compile("main")}, {}, std::nullopt};
  };
  PagePermissions permissions;
  permissions.allowed["plugin:dialog|open"] = {main_only(OriginRule::local)};
  permissions.allowed["plugin:event|listen"] = {main_only(OriginRule::local)};
  permissions.allowed["plugin:app|name"] = {main_only(OriginRule::remote)};
  permissions.allowed["plugin:window|title"] = {main_only(OriginRule::local)};
  // plugin:window|title is both allowed and denied, so the denial has to win.
  permissions.denied["plugin:window|title"] = {main_only(OriginRule::local)};

  struct Case {
    const char* name;
    const char* window;
    bool local;
    bool facility;
    bool allowed;
  };
  const Case cases[] = {
      {"plugin:dialog|open", "main", true, true, true},
      {"plugin:event|listen", "main", true, true, true},
      {"plugin:dialog|open", "other", true, true, false},     // window not labelled main
      {"plugin:dialog|open", "main", false, true, false},     // another origin
      {"plugin:window|set_size", "main", true, true, false},  // outside the grant
      {"plugin:Dialog|open", "main", true, true, false},      // names are exact
      {"plugin:window|title", "main", true, true, false},     // denied wins
      {"plugin:app|name", "main", false, true, true},         // a remote entry
      {"plugin:app|name", "main", true, true, false},
      {"login", "main", true, false, true},  // own commands from the local page are not looked up
      {"login", "other", true, false, true},
      {"login", "main", false, false, false},  // and refused from any other origin
  };
  // Every refusal carries the same text, built from the command's name.
  for (const Case& c : cases) {
    common::Status status = check_command(permissions, c.name, c.window, c.local, c.facility);
    EXPECT_EQ(status.has_value(), c.allowed) << c.name << " " << c.window << " " << c.local;
    if (!status) {
      EXPECT_EQ(status.error().message(), fmt::format("Command {} not allowed by ACL", c.name));
    }
  }

  // Once own commands are checked too, "login" has no allowed entry and is refused even from the
  // local page.
  permissions.check_own_commands = true;
  EXPECT_FALSE(check_command(permissions, "login", "main", true, false));
}

}  // namespace
}  // namespace zelkor::shell
