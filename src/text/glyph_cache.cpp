#include "text/glyph_cache.hpp"

#include <algorithm>
#include <bit>
#include <functional>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "support/log.hpp"

namespace renderer_core::glyph_cache {

namespace {

std::string_view view(const scene::SharedString& s) {
    return s ? std::string_view(*s) : std::string_view();
}

bool same_text(const scene::SharedString& a, const scene::SharedString& b) {
    return a == b || view(a) == view(b);
}

bool same_bits(float a, float b) {
    return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

bool same_span(const SpanKey& a, const SpanKey& b) {
    return same_bits(a.font_size, b.font_size) && same_bits(a.font_weight, b.font_weight) &&
           a.italic == b.italic && same_text(a.text, b.text) && same_text(a.font_family, b.font_family);
}

void mix(std::size_t& seed, std::size_t value) {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

struct CacheEntry {
    std::shared_ptr<const CachedLine> line;
    std::uint64_t last_used = 0;
    std::size_t bytes = 0;
};

struct GlyphCache {
    std::mutex lock;
    std::unordered_map<LineKey, CacheEntry, LineKeyHash> lines;
    // Every lookup and store takes a new value, so recency is a strict order.
    std::uint64_t counter = 0;
    std::size_t bytes = 0; // of every entry
};

// Lives for the whole process: renderers on other threads may still be using it at exit.
GlyphCache& cache() {
    static GlyphCache* instance = new GlyphCache();
    return *instance;
}

constexpr std::size_t kept_lines = 2048;

// What the key and the line hold, as an estimate of their heap bytes (the key's strings are the scene's,
// which the cache keeps alive).
std::size_t entry_bytes(const LineKey& key, const CachedLine& line) {
    std::size_t bytes = sizeof(CachedLine) + 128 + key.spans.capacity() * sizeof(SpanKey) +
                        line.glyphs.capacity() * sizeof(CachedGlyph) +
                        line.span_decorations.capacity() * sizeof(SpanFontDecoration);
    for (const SpanKey& span : key.spans)
        bytes += view(span.text).size() + view(span.font_family).size();
    for (const auto& outline : line.outlines)
        bytes += outline ? sizeof(GlyphOutline) + 32 + outline->capacity() * sizeof(PathVerb) : 0;
    return bytes;
}

// Removes the least recently used entries until the cache holds at most `target` bytes.
void evict_to(GlyphCache& c, std::size_t target) {
    if (c.bytes <= target)
        return;
    std::vector<std::pair<std::uint64_t, std::size_t>> used; // recency, bytes
    used.reserve(c.lines.size());
    for (const auto& [key, entry] : c.lines)
        used.emplace_back(entry.last_used, entry.bytes);
    std::ranges::sort(used);
    std::size_t bytes = c.bytes;
    std::uint64_t limit = 0;
    for (const auto& [last_used, size] : used) {
        if (bytes <= target)
            break;
        bytes -= size;
        limit = last_used;
    }
    std::erase_if(c.lines, [limit](const auto& item) { return item.second.last_used <= limit; });
    c.bytes = bytes;
}
constexpr std::string_view log_target = "renderer_core::glyph_cache";

} // namespace

const GlyphOutline& empty_outline() {
    // Never destroyed: lines on other threads may still point to it at exit.
    static const auto* outline = new GlyphOutline();
    return *outline;
}

bool LineKey::operator==(const LineKey& other) const {
    if (align != other.align || font_generation != other.font_generation ||
        !same_bits(align_width, other.align_width))
        return false;
    if (wrap_width.has_value() != other.wrap_width.has_value())
        return false;
    if (wrap_width && !same_bits(*wrap_width, *other.wrap_width))
        return false;
    return std::ranges::equal(spans, other.spans, same_span);
}

std::size_t LineKeyHash::operator()(const LineKey& key) const {
    std::size_t seed = key.spans.size();
    for (const SpanKey& span : key.spans) {
        mix(seed, std::hash<std::string_view>{}(view(span.text)));
        mix(seed, std::hash<std::string_view>{}(view(span.font_family)));
        mix(seed, std::bit_cast<std::uint32_t>(span.font_size));
        mix(seed, std::bit_cast<std::uint32_t>(span.font_weight));
        mix(seed, span.italic);
    }
    mix(seed, key.wrap_width ? std::bit_cast<std::uint32_t>(*key.wrap_width) + 1ULL : 0);
    mix(seed, std::bit_cast<std::uint32_t>(key.align_width));
    mix(seed, static_cast<std::size_t>(key.align));
    mix(seed, key.font_generation);
    return seed;
}

std::shared_ptr<const CachedLine> cache_get(const LineKey& key) {
    GlyphCache& c = cache();
    std::lock_guard guard(c.lock);
    ++c.counter;
    auto found = c.lines.find(key);
    if (found == c.lines.end()) {
        PW_LOG_TRACE(log_target, "glyph cache miss", ("cache_size", c.lines.size()));
        return nullptr;
    }
    found->second.last_used = c.counter;
    PW_LOG_TRACE(log_target, "glyph cache hit", ("cache_size", c.lines.size()));
    return found->second.line;
}

void cache_store(LineKey key, std::shared_ptr<const CachedLine> line) {
    GlyphCache& c = cache();
    std::lock_guard guard(c.lock);
    ++c.counter;
    const std::size_t bytes = entry_bytes(key, *line);
    if (auto found = c.lines.find(key); found != c.lines.end()) {
        c.bytes -= found->second.bytes;
        found->second = CacheEntry{std::move(line), c.counter, bytes};
    } else {
        c.lines.emplace(std::move(key), CacheEntry{std::move(line), c.counter, bytes});
    }
    c.bytes += bytes;
    PW_LOG_TRACE(log_target, "glyph cache store", ("cache_size", c.lines.size()));
    // Bounded within a job too: text that changes on every frame would otherwise keep every line it
    // ever showed until the job ends. A quarter is given up at once, so that eviction stays rare.
    if (c.bytes > max_text_cache_bytes)
        evict_to(c, max_text_cache_bytes / 4 * 3);
}

void prune_text_cache() {
    GlyphCache& c = cache();
    std::lock_guard guard(c.lock);
    const std::size_t n = c.lines.size();
    if (n <= kept_lines)
        return;
    std::vector<std::uint64_t> used;
    used.reserve(n);
    for (const auto& [key, entry] : c.lines)
        used.push_back(entry.last_used);
    // Entries at or below the (n - 2048)th smallest recency go; the values are distinct.
    auto threshold = used.begin() + static_cast<std::ptrdiff_t>(n - kept_lines - 1);
    std::ranges::nth_element(used, threshold);
    const std::uint64_t limit = *threshold;
    std::erase_if(c.lines, [&c, limit](const auto& item) {
        if (item.second.last_used > limit)
            return false;
        c.bytes -= item.second.bytes;
        return true;
    });
    PW_LOG_DEBUG(log_target, "glyph cache pruned", ("removed", n - c.lines.size()),
                 ("remaining", c.lines.size()));
}

std::size_t text_cache_size() {
    GlyphCache& c = cache();
    std::lock_guard guard(c.lock);
    return c.lines.size();
}

} // namespace renderer_core::glyph_cache
