#include "text/glyph_outline.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <variant>

namespace renderer_core::glyph_outline {

using glyph_cache::PathVerb;
using transform::AffineTransform;

namespace {

// Rounds a bound to a quarter unit for the hash: two occurrences of a glyph differ far less than that,
// so they fall together unless a bound lies right at a rounding edge (which costs a second cache entry,
// nothing more).
std::uint64_t coarse(float value) {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(std::lround(value * 4.0f)));
}

std::uint64_t mix(std::uint64_t hash, std::uint64_t value) {
    hash ^= value + 0x9E3779B97F4A7C15ull + (hash << 6) + (hash >> 2);
    return hash;
}

} // namespace

bool read_glyph_outline(const glyph_cache::CachedGlyph& glyph, const AffineTransform& map,
                        MappedOutline& out) {
    out.verbs.clear();
    const glyph_cache::GlyphOutline& verbs = *glyph.outline;
    if (verbs.size() < 2 || !std::holds_alternative<glyph_cache::MoveTo>(verbs.front()))
        return false;
    // The outline's points are relative to the glyph's origin, which `map` places.
    out.origin = map.map_point(0, 0);
    if (!std::isfinite(out.origin.x) || !std::isfinite(out.origin.y))
        return false;

    float min_x = std::numeric_limits<float>::infinity(), min_y = min_x;
    float max_x = -min_x, max_y = -min_x;
    std::uint64_t kinds = verbs.size();
    // Mapped by the linear part alone, not as the absolute point minus the origin (whose rounding depends on
    // where the glyph stands): every occurrence under one linear part gets the very same bits.
    const AffineTransform linear{map.a, map.b, map.c, map.d, 0, 0};
    const auto point = [&](float x, float y) {
        const auto [rx, ry] = linear.map_point(x, y);
        min_x = std::min(min_x, rx), max_x = std::max(max_x, rx);
        min_y = std::min(min_y, ry), max_y = std::max(max_y, ry);
        return AffineTransform::Point{rx, ry};
    };
    for (const PathVerb& verb : verbs) {
        kinds = kinds * 5 + verb.index();
        out.verbs.push_back(std::visit(
            [&](const auto& v) -> PathVerb {
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, glyph_cache::MoveTo> ||
                              std::is_same_v<V, glyph_cache::LineTo>) {
                    const auto p = point(v.x, v.y);
                    return V{p.x, p.y};
                } else if constexpr (std::is_same_v<V, glyph_cache::QuadTo>) {
                    const auto c = point(v.x1, v.y1), p = point(v.x, v.y);
                    return V{c.x, c.y, p.x, p.y};
                } else if constexpr (std::is_same_v<V, glyph_cache::CubicTo>) {
                    const auto c1 = point(v.x1, v.y1), c2 = point(v.x2, v.y2), p = point(v.x, v.y);
                    return V{c1.x, c1.y, c2.x, c2.y, p.x, p.y};
                } else {
                    return v;
                }
            },
            verb));
    }
    // NaN fails both comparisons; an infinity makes the extent infinite.
    const float width = max_x - min_x, height = max_y - min_y;
    if (!(width >= 0.0f && height >= 0.0f) || !std::isfinite(width) || !std::isfinite(height))
        return false;
    out.bounds = {min_x, min_y, width, height};
    std::uint64_t hash = mix(0, kinds);
    for (const float v : {min_x, min_y, max_x, max_y})
        hash = mix(hash, coarse(v));
    out.hash = hash;
    return true;
}

bool same_shape(const MappedOutline& a, const MappedOutline& b, float tolerance) {
    if (a.verbs.size() != b.verbs.size())
        return false;
    const auto near = [tolerance](float x, float y) { return std::abs(x - y) <= tolerance; };
    for (std::size_t i = 0; i < a.verbs.size(); ++i) {
        const PathVerb& va = a.verbs[i];
        const PathVerb& vb = b.verbs[i];
        if (va.index() != vb.index())
            return false;
        const bool equal = std::visit(
            [&](const auto& v) {
                using V = std::decay_t<decltype(v)>;
                const V& w = std::get<V>(vb);
                if constexpr (std::is_same_v<V, glyph_cache::MoveTo> ||
                              std::is_same_v<V, glyph_cache::LineTo>)
                    return near(v.x, w.x) && near(v.y, w.y);
                else if constexpr (std::is_same_v<V, glyph_cache::QuadTo>)
                    return near(v.x1, w.x1) && near(v.y1, w.y1) && near(v.x, w.x) && near(v.y, w.y);
                else if constexpr (std::is_same_v<V, glyph_cache::CubicTo>)
                    return near(v.x1, w.x1) && near(v.y1, w.y1) && near(v.x2, w.x2) && near(v.y2, w.y2) &&
                           near(v.x, w.x) && near(v.y, w.y);
                else
                    return true;
            },
            va);
        if (!equal)
            return false;
    }
    return true;
}

std::size_t outline_bytes(const MappedOutline& outline) {
    return outline.verbs.capacity() * sizeof(PathVerb);
}

} // namespace renderer_core::glyph_outline
