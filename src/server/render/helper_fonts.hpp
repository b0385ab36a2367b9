#pragma once
// The fonts a helper process draws with: the program's own font choice (the system's fonts and those the
// project added), sent as the setup message of its helpers so that their pictures match its own.

#include <string>
#include <string_view>

#include "support/error.hpp"

namespace server::render {

// This process's font choice as a helper's setup message.
std::string font_setup();

// Loads the font choice of a setup message into this process, under a deadline of its own.
support::Status load_font_setup(std::string_view message);

} // namespace server::render
