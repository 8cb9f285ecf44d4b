// TLS against a real server: nginx serves published builds (the manifest and
// the chunk objects) over HTTP/2 and, in a second block, HTTP/1.1 only,
// while the account API stays on the loopback devserver and names the
// manifest's https address. With the test's own authority trusted, an
// install, an update and a repair complete and verify over either protocol;
// a server whose certificate comes from an unknown authority, names another
// host or has expired is refused with the client's own texts before any
// request is answered, and nothing is stored.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "http_trust_internal.h"
#include "job_fixture.h"
#include "tls_server.h"
#include "zelkor/common/files.h"
#include "zelkor/patch/chunk_store.h"

namespace zelkor::reliability {
namespace {

struct Certificates {
  Certificate authority;
  Certificate server;      // for 127.0.0.1 and localhost, by the authority
  Certificate other_name;  // for another host, by the authority
  Certificate expired;     // for 127.0.0.1, by the authority, ended yesterday
  Certificate unknown;     // for 127.0.0.1, by an authority nobody trusts
};

class Tls : public JobFixture {
 protected:
  // Once for the program: the authority trusted is the process's one added root.
  static void SetUpTestSuite() {
    if (!certificates_.authority.pem.empty()) return;
    auto authority = make_authority("zelkor test authority");
    auto stranger = make_authority("zelkor unknown authority");
    ASSERT_TRUE(authority && stranger);
    certificates_.authority = *authority;
    LeafOptions other;
    other.names = "DNS:other.example";
    LeafOptions ended;
    ended.not_before = -2 * 24 * 3600;
    ended.not_after = -24 * 3600;
    auto server = make_leaf(*authority, {});
    auto other_name = make_leaf(*authority, other);
    auto expired = make_leaf(*authority, ended);
    auto unknown = make_leaf(*stranger, {});
    ASSERT_TRUE(server && other_name && expired && unknown);
    certificates_.server = *server;
    certificates_.other_name = *other_name;
    certificates_.expired = *expired;
    certificates_.unknown = *unknown;
    ASSERT_TRUE(common::http::trust_test_authority(certificates_.authority.pem));
  }

  void SetUp() override {
    JobFixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_FALSE(certificates_.authority.pem.empty());
    auto server = Nginx::start(root_ / "nginx", content(),
                               {{"h2", certificates_.server, true},
                                {"h1", certificates_.server, false},
                                {"unknown", certificates_.unknown, true},
                                {"other-name", certificates_.other_name, true},
                                {"expired", certificates_.expired, true}});
    ASSERT_TRUE(server) << server.error().message();
    nginx_ = std::move(*server);
  }

  // Publishes the files as the live build, its manifest served by one block
  // and its chunk objects by another, and has the API's channel name the
  // manifest's https address.
  devserver::PublishedBuild publish_over(const std::vector<SourceFile>& files, const std::string& version,
                                         const std::string& manifest_block, const std::string& chunk_block) {
    auto options = fixed_chunks(version, 64 * 1024);
    options.chunk_base_url = nginx_->base_url(chunk_block) + "/objects";
    auto build = devserver::publish_files(files, options, content() / "objects");
    if (!build) {
      ADD_FAILURE() << build.error().message();
      return {};
    }
    EXPECT_TRUE(devserver::write_manifest(*build, content() / "live/manifest.json"));
    api_->set_channel("live", version, manifest_url(manifest_block));
    return std::move(*build);
  }

  std::string manifest_url(const std::string& block) const { return nginx_->base_url(block) + "/live/manifest.json"; }

  // Nothing of the build is stored: no chunk object, no state, no game file.
  void expect_nothing_stored(const std::vector<SourceFile>& files) const {
    EXPECT_EQ(store_object_count(staging_dir()), 0u);
    EXPECT_FALSE(fs::exists(install_dir() / ".zelkor-state.json"));
    for (const SourceFile& file : files) EXPECT_FALSE(fs::exists(install_dir() / file.path)) << file.path;
  }

  static inline Certificates certificates_;
  std::unique_ptr<Nginx> nginx_;
};

struct Protocol {
  std::string block;
  std::string logged;  // $server_protocol
};

void PrintTo(const Protocol& protocol, std::ostream* out) { *out << protocol.block; }

class TlsProtocol : public Tls, public testing::WithParamInterface<Protocol> {};

TEST_P(TlsProtocol, InstallsUpdatesAndRepairsOverTheTrustedServer) {
  const std::string block = GetParam().block;
  const std::vector<SourceFile> v1 = {{"Zelkor.exe", "#!/bin/sh\necho 1\n"},
                                      {"data/a.pak", random_bytes(3 * 64 * 1024 + 123, 1)},
                                      {"data/b.txt", "first build"}};
  const auto build1 = publish_over(v1, "1.0.0", block, block);
  auto installed = update();
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_TRUE(installed->starts_with("Installed 1.0.0 (downloaded ")) << *installed;
  expect_verified(build1.manifest);

  std::string pak = v1[1].bytes;
  pak.replace(64 * 1024, 100, random_bytes(100, 2));
  const std::vector<SourceFile> v2 = {
      {"Zelkor.exe", "#!/bin/sh\necho 2\n"}, {"data/a.pak", pak}, {"data/c.txt", random_bytes(5000, 3)}};
  const auto build2 = publish_over(v2, "2.0.0", block, block);
  installed = update();
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_TRUE(installed->starts_with("Installed 2.0.0 (downloaded ")) << *installed;
  expect_installed(v2);
  expect_verified(build2.manifest);

  // The repair fetches what is gone again, over the same server.
  ASSERT_TRUE(common::write_file_replace(install_dir() / "data/a.pak", "damaged"));
  fs::remove_all(staging_dir() / "cas");
  auto repaired = repair();
  ASSERT_TRUE(repaired) << repaired.error().message();
  EXPECT_EQ(*repaired, "Repaired to 2.0.0");
  expect_verified(build2.manifest);

  const auto answered = nginx_->requests(block);
  std::size_t manifests = 0;
  std::size_t objects = 0;
  for (const LoggedRequest& request : answered) {
    EXPECT_EQ(request.protocol, GetParam().logged) << request.uri;
    EXPECT_EQ(request.status, 200) << request.uri;
    manifests += request.uri == "/live/manifest.json";
    objects += request.uri.starts_with("/objects/");
  }
  EXPECT_EQ(manifests, 3u);
  EXPECT_GE(objects, build2.manifest.files.at(1).chunks.size());
}

INSTANTIATE_TEST_SUITE_P(Blocks, TlsProtocol, testing::Values(Protocol{"h2", "HTTP/2.0"}, Protocol{"h1", "HTTP/1.1"}),
                         [](const testing::TestParamInfo<Protocol>& param) { return param.param.block; });

struct Refusal {
  std::string block;
  // What the server's error log says of the handshake: the client's alert.
  // A certificate for another name is judged once the handshake is done:
  // the client just closes the connection, and nginx logs nothing.
  std::string alert;
};

void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.block; }

class TlsRefused : public Tls, public testing::WithParamInterface<Refusal> {
 protected:
  void expect_refused_in_handshake() const {
    EXPECT_TRUE(nginx_->requests(GetParam().block).empty());
    const std::string log = nginx_->error_log();
    if (!GetParam().alert.empty()) {
      EXPECT_NE(log.find("SSL_do_handshake() failed (SSL: "), std::string::npos) << log;
      EXPECT_NE(log.find(GetParam().alert), std::string::npos) << log;
    }
  }
};

TEST_P(TlsRefused, TheManifestIsRefusedBeforeAnyRequestIsAnswered) {
  const std::string block = GetParam().block;
  const std::vector<SourceFile> files = {{"Zelkor.exe", "#!/bin/sh\n"}, {"data/a.pak", random_bytes(70000, 4)}};
  publish_over(files, "1.0.0", block, "h2");
  const std::string refused = "error sending request for url (" + manifest_url(block) + ")";

  auto installed = update();
  ASSERT_FALSE(installed) << *installed;
  EXPECT_EQ(installed.error().message(), refused);
  auto repaired = repair();
  ASSERT_FALSE(repaired) << *repaired;
  EXPECT_EQ(repaired.error().message(), refused);

  expect_refused_in_handshake();
  EXPECT_TRUE(nginx_->requests("h2").empty());
  expect_nothing_stored(files);
}

TEST_P(TlsRefused, AChunkIsRefusedBeforeAnyRequestIsAnswered) {
  const std::string block = GetParam().block;
  // One chunk, so that the failure names it.
  const std::vector<SourceFile> files = {{"Zelkor.exe", random_bytes(1000, 5)}};
  const auto build = publish_over(files, "1.0.0", "h2", block);
  ASSERT_EQ(build.manifest.files.size(), 1u);
  ASSERT_EQ(build.manifest.files[0].chunks.size(), 1u);
  const std::string url = patch::chunk_url(build.manifest, build.manifest.files[0].chunks[0].id).value();

  auto installed = update();
  ASSERT_FALSE(installed) << *installed;
  EXPECT_EQ(installed.error().message(), "GET " + url);
  ASSERT_NE(installed.error().cause(), nullptr);
  EXPECT_EQ(installed.error().cause()->message(), "error sending request for url (" + url + ")");

  expect_refused_in_handshake();
  ASSERT_EQ(nginx_->requests("h2").size(), 1u);
  EXPECT_EQ(nginx_->requests("h2")[0].uri, "/live/manifest.json");
  expect_nothing_stored(files);
}

INSTANTIATE_TEST_SUITE_P(Certificates, TlsRefused,
                         testing::Values(Refusal{"unknown", "alert unknown ca"}, Refusal{"other-name", ""},
                                         Refusal{"expired", "alert certificate expired"}),
                         [](const testing::TestParamInfo<Refusal>& param) {
                           std::string name = param.param.block;
                           std::erase(name, '-');
                           return name;
                         });

}  // namespace
}  // namespace zelkor::reliability
