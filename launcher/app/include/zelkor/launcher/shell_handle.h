// The launcher services' application handle over the shell's App: the
// shell's path service, its event emitter and its runtime, and the system
// credential store.
#pragma once

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>

#include "zelkor/commands/app_handle.h"
#include "zelkor/common/error.h"
#include "zelkor/shell/shell.h"

namespace zelkor::launcher {

class ShellAppHandle : public commands::AppHandle {
 public:
  explicit ShellAppHandle(shell::App app) : app_(std::move(app)) {}

  // The shell's application data folder (named after the identifier).
  common::Result<std::filesystem::path> app_data_dir() const override { return app_.app_data_dir(); }
  // Hands the event to the shell's emitter, which accepts it from any thread.
  common::Status emit(std::string_view event, std::string_view payload_json) const override;
  common::Runtime& runtime() const override { return app_.runtime(); }

  const shell::App& app() const { return app_; }

 private:
  shell::App app_;
};

// A shared handle for tasks that may outlive their caller.
std::shared_ptr<const commands::AppHandle> shared_app_handle(const shell::App& app);

}  // namespace zelkor::launcher
