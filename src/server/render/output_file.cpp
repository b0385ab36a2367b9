/*
 * Replaces a file with finished bytes in one atomic step, and words a failed write with the path
 * in displayable form.
 */
#include "server/render/output_file.hpp"

#include "support/utf8.hpp"

namespace server::render {

std::unexpected<support::Error> write_failure(std::string_view path, const support::Error& error) {
    return support::fail("failed to write {}: {}", support::utf8::to_display_text(path), error.message());
}

support::Status write_file(const char* path, std::span<const std::uint8_t> bytes) {
    // The bytes are viewed as char without a copy.
    auto written =
        support::write_file_atomically(path, {reinterpret_cast<const char*>(bytes.data()), bytes.size()},
                                       std::nullopt, support::Durability::unsynced);
    if (!written)
        return write_failure(path, written.error());
    return {};
}

} // namespace server::render
