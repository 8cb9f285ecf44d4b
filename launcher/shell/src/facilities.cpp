// The facilities: one table of commands for each, which routes the facility
// commands that the permission set allowed to what runs them.
// The events, application, dialog and process facilities; the last two only
// when the program registers them.
#include <array>
#include <utility>

#include "shell_internal.h"

namespace zelkor::shell::detail {

namespace {

// One command of a facility and what runs it.
struct FacilityCommand {
  std::string_view name;
  void (*run)(WindowState& window, const CommandRequest& request);
};

// A facility by its name in command names ("plugin:<name>|<command>"); one
// the program registers, or one that the shell always offers.
struct FacilityTable {
  std::string_view name;
  std::optional<Facility> registered_as;  // none: always offered
  std::span<const FacilityCommand> commands;
};

void app_name(WindowState& window, const CommandRequest& request) {
  request.reply.resolve(window.app->context->package.name);
}

void app_version(WindowState& window, const CommandRequest& request) {
  request.reply.resolve(to_string(window.app->context->package.version));
}

void app_identifier(WindowState& window, const CommandRequest& request) {
  request.reply.resolve(window.app->context->config.identifier);
}

void process_exit(WindowState& window, const CommandRequest& request) {
  auto code = integer_argument(request, "code");
  if (!code) return request.reply.reject(code.error().message());
  request.reply.resolve(nullptr);
  window.app->quit(static_cast<int>(*code), false);
}

void process_restart(WindowState& window, const CommandRequest& request) {
  request.reply.resolve(nullptr);
  window.app->quit(0, true);
}

constexpr std::array<FacilityCommand, 3> kEvent = {{
    {"listen", &listen_command},
    {"unlisten", &unlisten_command},
    {"emit", &emit_command},
}};
constexpr std::array<FacilityCommand, 3> kApp = {{
    {"name", &app_name},
    {"version", &app_version},
    {"identifier", &app_identifier},
}};
constexpr std::array<FacilityCommand, 1> kDialog = {{{"open", &open_dialog}}};
constexpr std::array<FacilityCommand, 2> kProcess = {{
    {"exit", &process_exit},
    {"restart", &process_restart},
}};

constexpr std::array<FacilityTable, 4> kFacilities = {{
    {"event", std::nullopt, kEvent},
    {"app", std::nullopt, kApp},
    {"dialog", Facility::dialog, kDialog},
    {"process", Facility::process, kProcess},
}};

bool offered(const AppState& app, const FacilityTable& facility) {
  if (!facility.registered_as) return true;
  return *facility.registered_as == Facility::dialog ? app.dialog : app.process;
}

}  // namespace

void run_facility(WindowState& window, const CommandRequest& request) {
  // "plugin:<facility>|<command>"
  std::string_view name = std::string_view(request.cmd).substr(kFacilityCommandPrefix.size());
  std::size_t bar = name.find('|');
  if (bar != std::string_view::npos) {
    std::string_view facility_name = name.substr(0, bar);
    std::string_view command_name = name.substr(bar + 1);
    for (const FacilityTable& facility : kFacilities) {
      if (facility.name != facility_name || !offered(*window.app, facility)) continue;
      for (const FacilityCommand& command : facility.commands) {
        if (command.name == command_name) return command.run(window, request);
      }
    }
  }
  request.reply.reject(not_offered_error(request.cmd));
}

}  // namespace zelkor::shell::detail
