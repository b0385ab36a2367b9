#pragma once
// Documents and a font-independent text measurer for the tests of automatic sizes, positions and text
// nodes.

#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/animdef.hpp"
#include "engine/eval.hpp"
#include "engine/layout.hpp"
#include "text/glyph_cache.hpp"
#include "text/text_layout.hpp"

namespace layout_fixture {

using engine::animdef::AnimationDef;
using engine::basictypes::NodeId;
using engine::eval::EvalCtx;
namespace scene = renderer_core::scene;
namespace text_layout = renderer_core::text_layout;

// A scene `width` × `height` with the node definitions and root children given.
inline std::string scene_json(const std::string& nodes, const std::string& children, int width = 200,
                              int height = 100) {
    return fmt::format(R"({{"name": "s", "width": {}, "height": {}, "background": "#ffffff", "frames": 100,
                         "nodes": [{}], "children": [{}]}})",
                       width, height, nodes, children);
}

// A rect node definition w × h, with further members given as `, "key": value` text.
inline std::string rect(double w, double h, const std::string& extra = "") {
    return fmt::format(R"({{"kind": "rect", "w": {}, "h": {}{}}})", w, h, extra);
}

inline std::unique_ptr<AnimationDef> load(const std::string& scene) {
    auto def = AnimationDef::from_json(R"({"scenes": [)" + scene + "]}");
    if (!def) {
        ADD_FAILURE() << def.error().message();
        return nullptr;
    }
    return std::make_unique<AnimationDef>(std::move(*def));
}

// A loaded scene with a context at one frame.
struct Doc {
    std::unique_ptr<AnimationDef> def;
    std::unique_ptr<EvalCtx> ctx;

    Doc(const std::string& nodes, const std::string& children, std::uint32_t frame = 0, int width = 200,
        int height = 100)
        : def(load(scene_json(nodes, children, width, height))) {
        if (def)
            ctx = std::make_unique<EvalCtx>(def->scenes[0], frame);
    }
    explicit operator bool() const { return ctx != nullptr; }
    const engine::nodes::Node& node(std::uint32_t id) const { return def->scenes[0].nodes.at(NodeId{id}); }
};

inline std::string show(const support::Result<double>& result) {
    if (!result)
        return "error: " + result.error().message();
    return std::isnan(*result) ? "nan" : fmt::format("{}", *result);
}

template <class T> std::string show(const support::Result<std::pair<T, T>>& result) {
    if (!result)
        return "error: " + result.error().message();
    return fmt::format("({}, {})", result->first, result->second);
}

// Every byte a glyph `advance` wide; every text child one line `line_height` high (0 when it has no text).
// Glyphs carry their span's index in the child, as the real layout's do.
class FixedMeasurer : public engine::layout::TextMeasurer {
public:
    static constexpr float advance = 10;
    static constexpr float line_height = 20;

    text_layout::TextLayout layout(std::span<const scene::TextChild> children, std::optional<float>,
                                   scene::TextAlign) override {
        text_layout::TextLayout out;
        for (const auto& child : children) {
            std::vector<const scene::TextSpan*> spans;
            text_layout::collect_spans(child, spans);
            auto line = std::make_shared<renderer_core::glyph_cache::CachedLine>();
            float x = 0;
            for (std::size_t k = 0; k < spans.size(); ++k) {
                for (std::size_t i = 0; spans[k]->text && i < spans[k]->text->size(); ++i) {
                    renderer_core::glyph_cache::CachedGlyph glyph;
                    glyph.span_index = k;
                    glyph.x = x;
                    line->glyphs.push_back(std::move(glyph));
                    x += advance;
                }
            }
            line->width = x;
            line->height = x > 0 ? line_height : 0;
            out.width = std::max(out.width, line->width);
            out.height += line->height;
            out.lines.push_back(std::move(line));
        }
        return out;
    }
};

// Installs the fixed measurer for one test.
class FixedText : public ::testing::Test {
protected:
    FixedMeasurer measurer;
    engine::layout::ScopedTextMeasurer scoped{measurer};
};

} // namespace layout_fixture
