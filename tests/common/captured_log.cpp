/*
 * Swaps the process-wide log configuration; the destructor installs the filter "off" rather than
 * restoring the configuration found before.
 */
#include "common/captured_log.hpp"

#include <utility>

#include "support/log.hpp"

namespace test_common {

CapturedLog::CapturedLog(std::string& lines, std::string_view filter) {
    support::log::Options options;
    options.filter = support::log::Filter::parse(filter).value();
    options.ansi = false;
    // The sink holds a reference, so the string must outlive this object.
    options.sink = [&lines](std::string_view line) { lines += line; };
    support::log::install(std::move(options));
}

CapturedLog::~CapturedLog() {
    support::log::Options silent;
    silent.filter = support::log::Filter::parse("off").value();
    support::log::install(std::move(silent));
}

} // namespace test_common
