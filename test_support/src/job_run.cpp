/*
 * Fixture for end-to-end update tests, built on the published-build server. It points the
 * launcher's saved settings at an install folder and runs update and repair jobs to completion on
 * the runtime. It then checks the installed files byte for byte or against a manifest.
 */
#include "zelkor/test_support/job_run.h"

#include <utility>

#include "zelkor/commands/settings.h"
#include "zelkor/commands/update_job.h"
#include "zelkor/common/files.h"
#include "zelkor/patch/verify.h"

namespace zelkor::test_support {

void JobRunTest::SetUp() {
  PublishedBuildTest::SetUp();
  // An ASSERT failing in the base SetUp only returns from that function; stopping here keeps
  // settings from being saved against a server that never started.
  if (HasFatalFailure()) return;
  use_install_dir(root_ / "install");
}

void JobRunTest::use_install_dir(const fs::path& folder) {
  install_dir_ = folder;
  // The settings name the server, this folder and the live channel, so the next update or repair
  // installs here; calling it again moves later jobs to a fresh folder.
  ASSERT_TRUE(commands::save_settings(*app_, {server_->url(), install_dir_.string(), "live"}));
}

devserver::PublishedBuild JobRunTest::publish(const std::vector<SourceFile>& files, std::string version,
                                              std::uint32_t chunk_size) {
  return publish(files, fixed_chunks(std::move(version), chunk_size));
}

common::Result<std::string> JobRunTest::update(std::string channel) {
  return common::block_on(runtime_, commands::update_game(app_, std::move(channel)));
}

common::Result<std::string> JobRunTest::repair(std::string channel) {
  return common::block_on(runtime_, commands::repair_game(app_, std::move(channel)));
}

void JobRunTest::expect_installed(const std::vector<SourceFile>& files) const {
  for (const SourceFile& file : files) {
    auto bytes = common::read_file_bytes(install_dir_ / file.path);
    ASSERT_TRUE(bytes) << file.path;
    // The ASSERT above ends the whole check at the first file that cannot be read.
    EXPECT_TRUE(*bytes == file.bytes) << file.path;
  }
}

void JobRunTest::expect_verified(const patch::Manifest& manifest) const {
  auto report = patch::verify_install(install_dir_, manifest);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_TRUE(report->ok) << "missing " << testing::PrintToString(report->missing) << " mismatched "
                          << testing::PrintToString(report->mismatched);
  // examined must equal the manifest's file count, so a verify that skipped files cannot pass.
  EXPECT_EQ(report->examined, manifest.files.size());
}

}  // namespace zelkor::test_support
