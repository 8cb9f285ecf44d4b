// Hostile manifests: a published build whose file paths or chunk ids try to
// reach outside the install folder. Each is refused with the rule's text
// before a single byte is fetched or written, and a canary folder beside the
// install folder stays exactly as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "job_fixture.h"
#include "zelkor/common/files.h"
#include "zelkor/test_support/test.h"

namespace zelkor::reliability {
namespace {

class HostileManifest : public JobFixture {
 protected:
  void SetUp() override {
    JobFixture::SetUp();
    ASSERT_OK(common::create_dirs(canary() / "sub"));
    ASSERT_OK(common::write_file(canary() / "victim.txt", "the canary's own bytes"));
    ASSERT_OK(common::write_file(canary() / "sub/deep.bin", random_bytes(5000, 3)));
  }
  fs::path canary() const { return root_ / "canary"; }
};

// `{canary}` in a case stands for the canary folder's absolute path.
std::string with_canary(std::string text, const fs::path& canary) {
  const std::string marker = "{canary}";
  for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker)) {
    text.replace(at, marker.size(), canary.string());
  }
  return text;
}

TEST_F(HostileManifest, IsRefusedBeforeAnythingIsFetchedOrWritten) {
  const std::vector<SourceFile> v1 = {{"game.exe", "#!/bin/sh\n"}, {"data/a.pak", random_bytes(150000, 1)}};
  const auto installed = publish(v1, "1.0.0");
  ASSERT_TRUE(update());
  // The hostile entries carry real chunks that the server serves, so a path
  // that got through would really be written.
  const auto payload = publish({{"payload", "written where it must never be"}}, "payload");
  const patch::ManifestFile& carrier = payload.manifest.files.at(0);

  using namespace std::string_literals;
  struct Case {
    std::string path;      // the hostile file's path
    std::string chunk_id;  // its chunk's id; empty: the real one
    std::string error;
  };
  // Each text names the path or id as the manifest spells it: a backslash is
  // one backslash, and only a character that cannot be shown is escaped.
  const std::vector<Case> cases = {
      // Rooted paths.
      {"{canary}/victim.txt", "", "invalid manifest path: {canary}/victim.txt"},
      {"/etc/zelkor-pwned", "", "invalid manifest path: /etc/zelkor-pwned"},
      {R"(\{canary}\victim.txt)", "", R"(invalid manifest path: \{canary}\victim.txt)"},
      {R"(\\server\share\victim.txt)", "", R"(invalid manifest path: \\server\share\victim.txt)"},
      // Drive designators, with and without a separator.
      {"C:/Windows/victim.txt", "", "invalid manifest path: C:/Windows/victim.txt"},
      {R"(z:\victim.txt)", "", R"(invalid manifest path: z:\victim.txt)"},
      {"c:victim.txt", "", "invalid manifest path: c:victim.txt"},
      // ".." in every separator style.
      {"../canary/victim.txt", "", "invalid manifest path: ../canary/victim.txt"},
      {R"(..\canary\victim.txt)", "", R"(invalid manifest path: ..\canary\victim.txt)"},
      {"data/../../canary/victim.txt", "", "invalid manifest path: data/../../canary/victim.txt"},
      {R"(data\..\..\canary/victim.txt)", "", R"(invalid manifest path: data\..\..\canary/victim.txt)"},
      {R"(data/..\../canary/victim.txt)", "", R"(invalid manifest path: data/..\../canary/victim.txt)"},
      {"..", "", "invalid manifest path: .."},
      {"data/..", "", "invalid manifest path: data/.."},
      // NUL characters, which the system would cut the name at.
      {"game.exe\0.txt"s, "", R"(invalid manifest path: game.exe\u0000.txt)"},
      {"data/a.pak\0/../../../canary/victim.txt"s, "",
       R"(invalid manifest path: data/a.pak\u0000/../../../canary/victim.txt)"},
      // One file listed twice, spelled alike or not.
      {"data/a.pak", "", "duplicate path data/a.pak in manifest"},
      {"data//a.pak", "", "duplicate path data//a.pak in manifest"},
      {"./game.exe", "", "duplicate path ./game.exe in manifest"},
      // Chunk ids that would name a file outside the chunk store.
      {"data/b.pak", "b3:../../../../../canary/victim", "unsafe chunk id: b3:../../../../../canary/victim"},
      {"data/b.pak", "b3:/{canary}/victim", "unsafe chunk id: b3:/{canary}/victim"},
      {"data/b.pak", R"(b3:..\..\..\canary)", R"(unsafe chunk id: b3:..\..\..\canary)"},
      {"data/b.pak", "b3:C:victim", "unsafe chunk id: b3:C:victim"},
      {"data/b.pak", "B3:abcd", "unsafe chunk id: B3:abcd"},
      {"data/b.pak", "b3:ab\0cd"s, R"(unsafe chunk id: b3:ab\u0000cd)"},
  };

  for (const Case& c : cases) {
    const std::string path = with_canary(c.path, canary());
    const std::string expected = with_canary(c.error, canary());
    SCOPED_TRACE(testing::PrintToString(path) + " " + testing::PrintToString(c.chunk_id));

    patch::Manifest hostile = installed.manifest;
    hostile.version = "6.6.6";
    patch::ManifestFile file = carrier;
    file.path = path;
    if (!c.chunk_id.empty()) file.chunks.at(0).id = with_canary(c.chunk_id, canary());
    hostile.files.push_back(file);
    serve_manifest(hostile);
    server_->clear_requests();
    const auto before = snapshot(root_.path());

    auto result = update();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), expected);
    EXPECT_EQ(snapshot(root_.path()), before);  // the canary, the install folder, everything
    EXPECT_EQ(chunk_requests().size(), 0u);
    EXPECT_FALSE(fs::exists("/etc/zelkor-pwned"));
  }

  // The build installed before is still whole, and a sound one installs.
  expect_verified(installed.manifest);
  serve_manifest(installed.manifest);
  EXPECT_TRUE(update());
}

}  // namespace
}  // namespace zelkor::reliability
