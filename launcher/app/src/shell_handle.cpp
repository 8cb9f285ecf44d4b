#include "zelkor/launcher/shell_handle.h"

namespace zelkor::launcher {

common::Status ShellAppHandle::emit(std::string_view event, const nlohmann::json& payload) const {
  app_.emitter().emit(event, payload);
  return {};
}

std::shared_ptr<const AppHandle> shared_app_handle(const shell::App& app) {
  return std::make_shared<const ShellAppHandle>(app);
}

}  // namespace zelkor::launcher
