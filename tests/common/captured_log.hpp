#pragma once
// The process's log sent to a test's string: what a test reads back to see what was reported.

#include <string>
#include <string_view>

namespace test_common {

// Appends every line that `filter` lets through (plain, without colours) to `lines` while it lives, and
// turns the log off when it goes.
class CapturedLog {
public:
    CapturedLog(std::string& lines, std::string_view filter);
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;
    ~CapturedLog();
};

} // namespace test_common
