#include "server/export/document_cost.hpp"

namespace server::lancher {

DocumentCost document_cost(std::string_view text) {
    std::uint64_t values = 0;
    bool in_string = false, escaped = false, in_scalar = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        const bool scalar = c == '-' || c == '+' || c == '.' || (c >= '0' && c <= '9') ||
                            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (c == '"') {
            in_string = true;
            ++values;
        } else if (c == '{' || c == '[' || (scalar && !in_scalar)) {
            ++values;
        }
        in_scalar = scalar;
    }
    const std::uint64_t bytes = text.size();
    return {.reading = 2 * bytes + 256 * values, .kept = bytes + 160 * values};
}

} // namespace server::lancher
