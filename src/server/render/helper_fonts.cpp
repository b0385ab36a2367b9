#include "server/render/helper_fonts.hpp"

#include <cstdint>

#include "support/helpers.hpp"
#include "support/watchdog.hpp"
#include "text/resources.hpp"

namespace server::render {

std::string font_setup() {
    const auto choice = renderer_core::resources::Resources::get().font_choice();
    support::MessageWriter out;
    out.u64(choice.files.size());
    for (const auto& file : choice.files)
        out.bytes(file);
    out.u64(choice.aliases.size());
    for (const auto& [generic, family] : choice.aliases)
        out.bytes(generic).bytes(family);
    return std::move(out).take();
}

support::Status load_font_setup(std::string_view message) {
    support::MessageReader in(message);
    renderer_core::resources::Resources::FontChoice choice;
    const std::uint64_t files = in.u64();
    for (std::uint64_t i = 0; i < files && in.ok(); ++i)
        choice.files.emplace_back(in.bytes());
    const std::uint64_t aliases = in.u64();
    for (std::uint64_t i = 0; i < aliases && in.ok(); ++i) {
        std::string generic(in.bytes());
        choice.aliases.insert_or_assign(std::move(generic), std::string(in.bytes()));
    }
    if (!in.ok())
        return support::fail("the helper's setup is cut short");
    const support::Deadline deadline("loading fonts");
    renderer_core::resources::Resources::get().load_font_choice(choice);
    return {};
}

} // namespace server::render
