// The command dispatcher: the one handler the shell calls for every command
// of the page. It maps the launcher's fourteen command names onto the
// launcher services, takes their arguments out of the request, runs the
// short commands at once on the calling thread and starts the long ones as
// tasks on the shell's runtime, and answers each request exactly once.
//
// Answers: a value as JSON (a SessionInfo as {"displayName","username"}),
// null for success without a value, a failure as its error text unchanged,
// and a missing or ill-typed argument as the shell's argument error (the
// command's body is then not run).
#pragma once

#include <span>
#include <string_view>

#include "zelkor/shell/shell.h"

namespace zelkor::launcher {

// Every command name, exact and case-sensitive, in the order of the
// dispatcher's table.
std::span<const std::string_view> command_names();

// True for each command name: the request has been answered (short
// commands) or moved into a task that will answer it (long ones). False for
// any other name: the request is released unanswered, for the shell's
// command-not-found answer.
bool dispatch_command(shell::CommandRequest request);

// The call-once form: takes the request over and dispatches it.
bool dispatch_command_once(shell::CommandRequest&& request);

// The answer steps of the patch controls: null, or "No active download".
void respond_pause_patch(const shell::Reply& reply);
void respond_resume_patch(const shell::Reply& reply);
void respond_cancel_patch(const shell::Reply& reply);

}  // namespace zelkor::launcher
