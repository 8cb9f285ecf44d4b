/*
 * Adapts a shell App to the commands' AppHandle: emit passes the JSON payload to the app's emitter
 * and always reports success.
 */
#include "zelkor/launcher/shell_handle.h"

namespace zelkor::launcher {

common::Status ShellAppHandle::emit(std::string_view event, std::string_view payload_json) const {
  app_.emitter().emit_json(event, payload_json);
  return {};
}

std::shared_ptr<const commands::AppHandle> shared_app_handle(const shell::App& app) {
  return std::make_shared<const ShellAppHandle>(app);
}

}  // namespace zelkor::launcher
