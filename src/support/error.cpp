/*
 * Joins the chain from the outermost message to the cause, separated by colons.
 */
#include "support/error.hpp"

namespace support {

std::string Error::full_text() const {
    std::string text;
    for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) {
        if (!text.empty()) text += ": ";
        text += *it;
    }
    return text;
}

} // namespace support
