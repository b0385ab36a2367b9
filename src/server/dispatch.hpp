#pragma once
// Runs the one subcommand of a parsed command line and turns its outcome into the exit status.

#include <string>

#include "server/cli.hpp"
#include "server/jobs/runtime.hpp"
#include "server/service/config.hpp"
#include "support/error.hpp"

namespace server {

// Runs the subcommand; failures have printed their line on standard error. Returns the exit status.
int dispatch(Cmd& command, jobs::Runtime& runtime);

// The checks before a project is served, up to and including entering its directory: the project file
// must exist and load; its fonts are applied from the starting directory. The error's message is the
// whole text after "error: ".
support::Result<config::ProjectConfig> prepare_open(const cmd::Open& command);

// 32 characters drawn uniformly from A-Z, a-z and 0-9 with the system's random bytes.
support::Result<std::string> make_access_token();

} // namespace server
