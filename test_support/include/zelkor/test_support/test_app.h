// An application handle for tests of the launcher commands: application data
// in a folder of the test's choosing, events recorded, and a credential store
// that keeps each test's session apart from every other test and from any real
// launcher session. Header-only, for test programs that link zelkor-commands.
#pragma once

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelkor/commands/app_handle.h"
#include "zelkor/platform/credential_store.h"

namespace zelkor::test_support {

// The system credential store with every service name given a suffix of the
// test's own, so tests running side by side on one keyring never meet. It
// records the names it was asked to open.
class IsolatedCredentialStore : public platform::CredentialStore {
 public:
  IsolatedCredentialStore(std::string suffix, platform::CredentialStore& inner = platform::system_credential_store())
      : suffix_(std::move(suffix)), inner_(inner) {}

  // The entry the system store really holds for a service and user.
  platform::CredentialEntry real_entry(std::string_view service, std::string_view user) const {
    return {std::string(service) + suffix_, std::string(user)};
  }

  platform::CredentialResult<platform::CredentialEntry> open_entry(std::string_view service,
                                                                   std::string_view user) override {
    {
      std::lock_guard lock(mutex_);
      opened_.emplace_back(service, user);
    }
    return inner_.open_entry(std::string(service) + suffix_, user);
  }
  platform::CredentialResult<std::string> read_secret(const platform::CredentialEntry& entry) override {
    return inner_.read_secret(entry);
  }
  platform::CredentialResult<void> set_secret(const platform::CredentialEntry& entry,
                                              std::string_view secret) override {
    return inner_.set_secret(entry, secret);
  }
  platform::CredentialResult<void> delete_credential(const platform::CredentialEntry& entry) override {
    return inner_.delete_credential(entry);
  }

  // The (service, user) pairs asked for, in order.
  std::vector<std::pair<std::string, std::string>> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }

 private:
  std::string suffix_;
  platform::CredentialStore& inner_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> opened_;
};

struct RecordedEvent {
  std::string name;
  nlohmann::json payload;    // the payload read back
  std::string payload_text;  // the payload as sent
};

class TestApp : public commands::AppHandle {
 public:
  // `app_data`: the application data folder; none uses the real path service.
  TestApp(common::Runtime& runtime, platform::CredentialStore& store, std::optional<std::filesystem::path> app_data)
      : runtime_(runtime), store_(store), app_data_(std::move(app_data)) {}

  common::Result<std::filesystem::path> app_data_dir() const override {
    if (app_data_) return *app_data_;
    return commands::AppHandle::app_data_dir();
  }
  common::Status emit(std::string_view event, std::string_view payload_json) const override {
    RecordedEvent recorded{std::string(event), nlohmann::json::parse(payload_json, nullptr, false),
                           std::string(payload_json)};
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(recorded));
    return {};
  }
  common::Runtime& runtime() const override { return runtime_; }
  platform::CredentialStore& credential_store() const override { return store_; }

  std::vector<RecordedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  common::Runtime& runtime_;
  platform::CredentialStore& store_;
  std::optional<std::filesystem::path> app_data_;
  mutable std::mutex mutex_;
  mutable std::vector<RecordedEvent> events_;
};

}  // namespace zelkor::test_support
