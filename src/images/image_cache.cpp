#include "images/image_cache.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <sys/stat.h>

#include "images/image_decode.hpp"
#include "images/image_ora.hpp"
#include "images/svg_document.hpp"
#include "images/svg_layers.hpp"
#include "images/svg_outline.hpp"
#include "images/svg_text.hpp"
#include "support/files.hpp"
#include "support/log.hpp"
#include "text/resources.hpp"

namespace renderer_core::image_cache {

namespace {

constexpr std::string_view log_target = "renderer_core::image_cache";

// Rendering keys whose misses are counted at most (a few hundred kilobytes of counts).
constexpr std::size_t max_remembered_misses = 65536;

struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

struct FileIdentityHash {
    std::size_t operator()(const FileIdentity& file) const {
        return std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(file.device) * 0x9E3779B97F4A7C15ull ^
                                          static_cast<std::uint64_t>(file.inode));
    }
};

struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};

// A whole image and everything made from it, charged to the budget together and dropped together.
struct ImageEntry {
    FileIdentity file;
    std::shared_ptr<const CachedImage> image;
    std::vector<std::string> paths; // every path text that found the file
    // Single-layer variants of an SVG image, by label, and how they are drawn once that is known (a null
    // plan: each variant is a copy of its own).
    std::map<std::string, std::shared_ptr<const CachedImage>, std::less<>> layers;
    // Every path text and label a variant was asked for by (path, NUL, label). One variant serves every
    // spelling of the path, but each spelling is an entry of its own when the entries are counted.
    std::set<std::string, std::less<>> layer_keys;
    std::optional<std::shared_ptr<const SvgLayerPlan>> plan;
    std::vector<std::pair<const RawPixmap*, std::shared_ptr<const DevicePixels>>> device;
};

struct RenderingEntry {
    std::string key;
    std::shared_ptr<const DevicePixels> pixels;
};

struct Slot {
    std::variant<ImageEntry, RenderingEntry> content;
    std::uint64_t bytes = 0;
};

using Slots = std::list<Slot>;

// One value being made for threads that missed it at once: the first makes it, the others wait.
struct Flight {
    bool done = false;
    bool gave_way = false; // the maker's memory ran short: a waiter makes it again in its own scope
    std::shared_ptr<const void> value;
};
template <class Key, class Hash = std::hash<Key>>
using Flights = std::unordered_map<Key, std::shared_ptr<Flight>, Hash>;

// The process-wide cache. The lock is held for lookups, insertions, evictions and the clearing only, never
// while a file is read, decoded, parsed or drawn; what leaves the cache is freed after the lock is released.
// Renderings are kept apart, within an eighth of the budget: they are made anew whenever a document moves,
// and must not push out the images every frame draws.
struct ImageCache {
    std::mutex mutex;
    Slots slots;    // whole images, most recently used first
    Slots rendered; // renderings, most recently used first
    std::unordered_map<FileIdentity, Slots::iterator, FileIdentityHash> files;
    std::unordered_map<std::string, Slots::iterator, KeyHash, std::equal_to<>> paths;
    std::unordered_map<const CachedImage*, Slots::iterator> images;
    std::unordered_map<std::string, Slots::iterator, KeyHash, std::equal_to<>> renderings;
    // How often each rendering key (by hash) was asked for and not found. A rendering is kept from its
    // second use on: a document that moves is drawn anew every frame, and keeping each of those would only
    // crowd the cache. Forgotten as a whole when it grows large.
    std::unordered_map<std::size_t, std::uint32_t> rendering_misses;
    Flights<FileIdentity, FileIdentityHash> loading; // whole images being read and decoded
    Flights<const RawPixmap*> converting;            // device pixels being made
    std::condition_variable landed;                  // a flight is done
    // Files refused for a limit, not read again until the cache is cleared: the refusal cost the reading,
    // inflating or decoding that the limit is there to bound, and every frame would pay it again.
    std::unordered_set<FileIdentity, FileIdentityHash> refused;
    std::uint64_t total = 0;          // of both lists
    std::uint64_t rendered_total = 0; // of renderings
    std::uint64_t budget = default_image_budget;

    std::uint64_t rendering_budget() const { return budget / 8; }

    void drop(Slots::iterator slot, Slots& dropped) {
        if (auto* entry = std::get_if<ImageEntry>(&slot->content)) {
            files.erase(entry->file);
            for (const std::string& path : entry->paths)
                paths.erase(path);
            images.erase(entry->image.get());
            dropped.splice(dropped.end(), slots, slot);
        } else {
            renderings.erase(std::get<RenderingEntry>(slot->content).key);
            rendered_total -= slot->bytes;
            dropped.splice(dropped.end(), rendered, slot);
        }
        total -= slot->bytes;
    }

    // Drops least recently used images other than `keep`, then renderings, until `extra` more bytes fit;
    // false (and nothing dropped) when they cannot fit even so.
    bool make_room(std::uint64_t extra, Slots& dropped, const Slot* keep = nullptr) {
        const std::uint64_t kept = keep ? keep->bytes : 0;
        if (extra > budget || kept > budget - extra)
            return false;
        while (total + extra > budget) {
            auto oldest = slots.empty() ? slots.end() : std::prev(slots.end());
            if (oldest != slots.end() && &*oldest == keep)
                oldest = oldest == slots.begin() ? slots.end() : std::prev(oldest);
            drop(oldest != slots.end() ? oldest : std::prev(rendered.end()), dropped);
        }
        return true;
    }

    // Adds `bytes` to the image's slot, making room; false when the image is no longer cached or the slot
    // would not fit.
    ImageEntry* grow(const CachedImage* image, std::uint64_t bytes, Slots& dropped) {
        auto found = images.find(image);
        if (found == images.end() || !make_room(bytes, dropped, &*found->second))
            return nullptr;
        found->second->bytes += bytes;
        total += bytes;
        return &std::get<ImageEntry>(found->second->content);
    }

    // Drops least recently used renderings, then images, that no one else holds (dropping those would free
    // nothing) until `wanted` bytes go; returns the bytes dropped.
    std::uint64_t reclaim(std::uint64_t wanted, Slots& dropped) {
        std::uint64_t freed = 0;
        for (Slots* list : {&rendered, &slots}) {
            for (auto slot = list->end(); slot != list->begin() && freed < wanted;) {
                --slot;
                if (!held_elsewhere(*slot)) {
                    freed += slot->bytes;
                    drop(slot++, dropped);
                }
            }
        }
        return freed;
    }

    static bool held_elsewhere(const Slot& slot) {
        if (const auto* entry = std::get_if<ImageEntry>(&slot.content)) {
            return entry->image.use_count() > 1 || std::ranges::any_of(entry->device, [](const auto& device) {
                       return device.second.use_count() > 1;
                   });
        }
        return std::get<RenderingEntry>(slot.content).pixels.use_count() > 1;
    }
};

ImageCache& image_cache() {
    static ImageCache* const cache = [] {
        auto* made = new ImageCache(); // used until the process ends, by any thread
        support::add_memory_reclaimer([made](std::uint64_t wanted) {
            Slots dropped; // freed after the lock is released, which releases their reservations
            std::lock_guard lock(made->mutex);
            return made->reclaim(wanted, dropped);
        });
        return made;
    }();
    return *cache;
}

// The value for `key`: found by `find` (under the cache's lock), or made by `make` (without it) and kept by
// `store` (which takes the lock itself). Threads that miss the key while another makes it wait for that
// one instead of making it too, their memory scope marked as waiting meanwhile: when an older scope needs
// the memory it holds, the wait ends (nothing is returned, and the scope has given way). `make` gives
// nothing when the memory budget refused the memory: a waiter then makes the value in its own scope. A
// null value (the content gives none) is handed to every waiter.
template <class Value, class Key, class Hash, class Find, class Make, class Store>
std::shared_ptr<const Value> make_once(Flights<Key, Hash>& flights, const Key& key, Find&& find, Make&& make,
                                       Store&& store) {
    auto& cache = image_cache();
    for (;;) {
        std::shared_ptr<Flight> mine;
        {
            std::unique_lock lock(cache.mutex);
            if (std::shared_ptr<const Value> found = find())
                return found;
            auto [at, first] = flights.try_emplace(key);
            if (first) {
                mine = at->second = std::make_shared<Flight>();
            } else {
                const std::shared_ptr<Flight> flight = at->second;
                {
                    support::MemoryWait wait(support::MemoryWait::Kind::takes_over);
                    while (!flight->done && !wait.must_give_way())
                        cache.landed.wait_for(lock, std::chrono::milliseconds(10));
                }
                if (!flight->done)
                    return nullptr;
                if (!flight->gave_way)
                    return std::static_pointer_cast<const Value>(flight->value);
                continue;
            }
        }
        std::optional<std::shared_ptr<const Value>> made;
        try {
            made = make();
            if (made && *made)
                made = store(std::move(*made));
        } catch (...) {
            std::lock_guard lock(cache.mutex);
            mine->done = mine->gave_way = true;
            flights.erase(key);
            cache.landed.notify_all();
            throw;
        }
        std::lock_guard lock(cache.mutex);
        mine->done = true;
        mine->gave_way = !made;
        mine->value = made ? *made : nullptr;
        flights.erase(key);
        cache.landed.notify_all();
        return made ? *made : nullptr;
    }
}

// What an image holds in memory, roughly: its pixels or parsed documents, its bytes and its labels.
std::uint64_t image_bytes(const CachedImage& image) {
    std::uint64_t bytes = sizeof(CachedImage);
    if (image.labels) {
        for (const std::string& label : *image.labels)
            bytes += sizeof(std::string) + label.size();
    }
    if (const auto* svg = std::get_if<CachedImage::Svg>(&image.kind)) {
        bytes += svg->document->memory_bytes() + svg->data->size();
    } else if (const auto* raster = std::get_if<CachedImage::Raster>(&image.kind)) {
        bytes += raster->pixmap.pixels.size();
    } else {
        std::set<const RawPixmap*> counted;
        for (const OraLayer& layer : std::get<CachedImage::Ora>(image.kind).layers) {
            bytes += sizeof(OraLayer) + layer.name.size();
            if (counted.insert(layer.pixmap.get()).second)
                bytes += layer.pixmap->pixels.size();
        }
    }
    return bytes;
}

DecodeFailure over_budget(std::uint64_t bytes) {
    return {true, fmt::format("it needs {} bytes decoded, more than half the image budget of {} bytes", bytes,
                              image_budget())};
}

// An Svg image of the bytes: SVG text, or gzip-compressed SVG text. Its element count, effects and filters
// come from the text's element tree (inflated), read first, so that a document too large for the budget is
// refused before the SVG library parses it. Its layer labels come from the bytes as they are: compressed
// bytes are no element tree, so a compressed document has none and is always drawn whole.
Decoded<CachedImage> load_svg(std::shared_ptr<const std::string> bytes, support::MemoryReservation& memory) {
    std::optional<std::string> inflated;
    const std::string_view xml = svg_text(*bytes, inflated).value_or("");
    const std::uint64_t half_budget = image_budget() / 2;
    const std::uint64_t text_bytes = std::max<std::uint64_t>(xml.size(), bytes->size());
    if (estimate_svg_memory(text_bytes, 1) > half_budget)
        return std::unexpected(over_budget(estimate_svg_memory(text_bytes, 1)));
    SvgOutline outline = outline_svg(xml);
    if (outline.refusal)
        return std::unexpected(DecodeFailure{true, std::move(*outline.refusal)});
    const std::uint64_t handle_bytes = estimate_svg_memory(text_bytes, outline.elements);
    if (handle_bytes > half_budget)
        return std::unexpected(over_budget(handle_bytes));
    if (auto status = memory.grow(handle_bytes + bytes->size()); !status)
        return std::unexpected(DecodeFailure{false, status.error().message(), true});
    auto document = SvgDocument::parse(bytes, handle_bytes, outline.effect_layers);
    if (!document)
        return std::unexpected(DecodeFailure{false, "not a readable SVG document"});
    auto labels = std::make_shared<const std::vector<std::string>>();
    if (!is_gzip(*bytes))
        labels = std::make_shared<const std::vector<std::string>>(std::move(outline.labels));
    auto width = static_cast<float>(document->width());
    auto height = static_cast<float>(document->height());
    return CachedImage{CachedImage::Svg{std::move(document), std::move(bytes)}, std::move(labels), width,
                       height};
}

// What one image may take decoded: half the cache's budget, and a quarter of the process's (the copy a
// back end draws from takes as much again, and the frame needs room beside both).
std::uint64_t max_decoded_bytes() {
    return std::min(image_budget() / 2, support::memory_budget_limit() / 4);
}

Decoded<CachedImage> load_raster(std::string_view bytes, support::MemoryReservation& memory) {
    auto pixmap = decode_raster(bytes, std::min(max_image_pixels, max_decoded_bytes() / 4), &memory);
    if (!pixmap)
        return std::unexpected(std::move(pixmap).error());
    auto width = static_cast<float>(pixmap->width);
    auto height = static_cast<float>(pixmap->height);
    return CachedImage{CachedImage::Raster{std::move(*pixmap)}, nullptr, width, height};
}

Decoded<CachedImage> decode_image(std::string_view extension, std::string bytes,
                                  support::MemoryReservation& memory) {
    if (extension == "svg" || extension == "svgz")
        return load_svg(std::make_shared<const std::string>(std::move(bytes)), memory);
    if (extension == "png" || extension == "jpg" || extension == "jpeg")
        return load_raster(bytes, memory);
    return load_ora_from_data(bytes, max_decoded_bytes(), &memory);
}

std::shared_ptr<const CachedImage> find_path(std::string_view path) {
    auto& cache = image_cache();
    std::lock_guard lock(cache.mutex);
    auto found = cache.paths.find(path);
    if (found == cache.paths.end())
        return nullptr;
    cache.slots.splice(cache.slots.begin(), cache.slots, found->second);
    return std::get<ImageEntry>(found->second->content).image;
}

// The image of the file, remembering `path` as one more name of it. Under the cache's lock.
std::shared_ptr<const CachedImage> find_file(const FileIdentity& file, std::string_view path) {
    auto& cache = image_cache();
    auto found = cache.files.find(file);
    if (found == cache.files.end())
        return nullptr;
    auto& entry = std::get<ImageEntry>(found->second->content);
    if (cache.paths.try_emplace(std::string(path), found->second).second)
        entry.paths.emplace_back(path);
    cache.slots.splice(cache.slots.begin(), cache.slots, found->second);
    return entry.image;
}

bool was_refused(const FileIdentity& file) {
    auto& cache = image_cache();
    std::lock_guard lock(cache.mutex);
    return cache.refused.contains(file);
}

// Stores a newly loaded image, or returns the one another thread stored for the file meanwhile.
std::shared_ptr<const CachedImage> store_file(const FileIdentity& file, std::string_view path,
                                              std::shared_ptr<const CachedImage> shared) {
    const std::uint64_t bytes = image_bytes(*shared);
    Slots dropped; // freed after the lock is released
    auto& cache = image_cache();
    std::lock_guard lock(cache.mutex);
    if (auto found = cache.files.find(file); found != cache.files.end()) {
        auto& entry = std::get<ImageEntry>(found->second->content);
        if (cache.paths.try_emplace(std::string(path), found->second).second)
            entry.paths.emplace_back(path);
        cache.slots.splice(cache.slots.begin(), cache.slots, found->second);
        return entry.image;
    }
    if (!cache.make_room(bytes, dropped))
        return shared; // larger than the budget allows: used once, not kept
    cache.slots.push_front(Slot{ImageEntry{file, shared, {std::string(path)}, {}, {}, {}, {}}, bytes});
    cache.total += bytes;
    cache.files.emplace(file, cache.slots.begin());
    cache.paths.emplace(std::string(path), cache.slots.begin());
    cache.images.emplace(shared.get(), cache.slots.begin());
    return shared;
}

// A single-layer variant and the memory it adds to its whole image's (a view of a document parsed already,
// unless it has a copy of its own).
struct LayerVariant {
    std::shared_ptr<const CachedImage> image;
    std::uint64_t bytes = sizeof(CachedImage) + sizeof(SvgDocument);
};

// The variant of one layer of an SVG image: drawn from the plan, or a copy of the document with the other
// layers hidden when there is no plan. Bytes that are no XML (compressed ones) are drawn whole.
std::optional<LayerVariant> make_layer(const CachedImage& whole, const SvgLayerPlan* plan,
                                       std::string_view label) {
    const auto& svg = std::get<CachedImage::Svg>(whole.kind);
    if (plan) {
        return LayerVariant{std::make_shared<const CachedImage>(
            CachedImage{CachedImage::Svg{plan->variant(label), plan->document->bytes()}, nullptr, whole.width,
                        whole.height})};
    }
    const auto edited = hide_other_layers(*svg.data, label);
    if (!edited)
        return LayerVariant{
            std::make_shared<const CachedImage>(CachedImage{svg, nullptr, whole.width, whole.height})};
    auto bytes = std::make_shared<const std::string>(std::move(*edited));
    auto document = SvgDocument::parse(bytes, svg.document->handle_bytes(), svg.document->effect_layers());
    if (!document)
        return std::nullopt;
    auto width = static_cast<float>(document->width());
    auto height = static_cast<float>(document->height());
    LayerVariant variant;
    variant.bytes += document->memory_bytes() + bytes->size();
    variant.image = std::make_shared<const CachedImage>(
        CachedImage{CachedImage::Svg{std::move(document), std::move(bytes)}, nullptr, width, height});
    return variant;
}

// How the layers of a whole SVG image are drawn: known already, or worked out now and kept with it.
std::shared_ptr<const SvgLayerPlan> layer_plan(const std::shared_ptr<const CachedImage>& whole) {
    auto& cache = image_cache();
    {
        std::lock_guard lock(cache.mutex);
        auto found = cache.images.find(whole.get());
        if (found != cache.images.end()) {
            auto& entry = std::get<ImageEntry>(found->second->content);
            if (entry.plan)
                return *entry.plan;
        }
    }
    const auto& svg = std::get<CachedImage::Svg>(whole->kind);
    std::optional<SvgLayerPlan> made = plan_svg_layers(*svg.data, svg.document);
    std::shared_ptr<const SvgLayerPlan> plan;
    std::uint64_t bytes = 0;
    if (made) {
        if (made->document != svg.document)
            bytes += made->document->memory_bytes() + made->document->bytes()->size();
        for (const SvgLayerPlan::Element& element : made->elements)
            bytes += sizeof(element) + element.id.size() + (element.label ? element.label->size() : 0);
        plan = std::make_shared<const SvgLayerPlan>(std::move(*made));
    }
    Slots dropped;
    std::lock_guard lock(cache.mutex);
    if (auto found = cache.images.find(whole.get()); found != cache.images.end()) {
        if (const auto& known = std::get<ImageEntry>(found->second->content).plan)
            return *known; // worked out by another thread meanwhile
    }
    if (ImageEntry* entry = cache.grow(whole.get(), bytes, dropped))
        entry->plan = plan;
    return plan;
}

} // namespace

std::shared_ptr<const CachedImage> load_image(std::string_view path) {
    if (auto cached = find_path(path))
        return cached;
    // A path with a NUL byte would name a different file to the C library.
    if (path.find('\0') != std::string_view::npos)
        return nullptr;
    auto extension = resources::lowercase_extension(path);
    static constexpr std::string_view known[] = {"svg", "svgz", "png", "jpg", "jpeg", "ora"};
    if (!extension || std::ranges::find(known, *extension) == std::end(known))
        return nullptr;

    const std::string path_text(path);
    auto fd = support::open_regular_file(path_text);
    if (!fd)
        return nullptr;
    struct stat info {};
    if (::fstat(fd->get(), &info) != 0)
        return nullptr;
    const FileIdentity file{info.st_dev, info.st_ino};
    if (was_refused(file))
        return nullptr;
    const auto make = [&]() -> std::optional<std::shared_ptr<const CachedImage>> {
        if (static_cast<std::uint64_t>(info.st_size) > support::default_read_cap) {
            PW_LOG_WARN(log_target, fmt::format("image {} not loaded: the file is larger than {} bytes", path,
                                                support::default_read_cap));
            return nullptr;
        }
        auto bytes = support::read_all(fd->get());
        if (!bytes)
            return nullptr;
        fd->reset();
        support::MemoryReservation memory;
        auto image = decode_image(*extension, std::move(*bytes), memory);
        if (!image) {
            if (image.error().out_of_memory)
                return std::nullopt;
            if (image.error().over_limit) {
                PW_LOG_WARN(log_target, fmt::format("image {} not loaded: {}", path, image.error().message));
                auto& cache = image_cache();
                std::lock_guard lock(cache.mutex);
                cache.refused.insert(file);
            }
            return nullptr;
        }
        // What the image holds beyond its pixels (documents, labels) is counted with them.
        const std::uint64_t bytes_held = image_bytes(*image);
        if (bytes_held > memory.bytes() && !memory.grow(bytes_held - memory.bytes()))
            return std::nullopt;
        return support::share_reserved(std::move(*image), std::move(memory));
    };
    return make_once<CachedImage>(
        image_cache().loading, file, [&] { return find_file(file, path); }, make,
        [&](std::shared_ptr<const CachedImage> image) { return store_file(file, path, std::move(image)); });
}

std::shared_ptr<const CachedImage> load_svg_layer(std::string_view path, std::string_view label) {
    auto whole = load_image(path);
    if (!whole)
        return nullptr;
    if (!std::holds_alternative<CachedImage::Svg>(whole->kind))
        return nullptr;
    std::string key(path);
    key.append(1, '\0').append(label);
    auto& cache = image_cache();
    {
        std::lock_guard lock(cache.mutex);
        auto found = cache.images.find(whole.get());
        if (found != cache.images.end()) {
            auto& entry = std::get<ImageEntry>(found->second->content);
            if (auto layer = entry.layers.find(label); layer != entry.layers.end()) {
                entry.layer_keys.insert(std::move(key));
                return layer->second;
            }
        }
    }
    std::optional<LayerVariant> layer;
    if (whole->labels && whole->labels->empty()) {
        // Without labelled layers every variant is the whole picture.
        layer = LayerVariant{std::make_shared<const CachedImage>(
            CachedImage{whole->kind, nullptr, whole->width, whole->height})};
    } else {
        layer = make_layer(*whole, layer_plan(whole).get(), label);
    }
    if (!layer)
        return nullptr;
    Slots dropped;
    std::lock_guard lock(cache.mutex);
    if (auto found = cache.images.find(whole.get()); found != cache.images.end()) {
        auto& entry = std::get<ImageEntry>(found->second->content);
        if (auto stored = entry.layers.find(label); stored != entry.layers.end()) {
            entry.layer_keys.insert(std::move(key));
            return stored->second; // made by another thread meanwhile
        }
    }
    if (ImageEntry* entry = cache.grow(whole.get(), layer->bytes, dropped)) {
        entry->layers.emplace(std::string(label), layer->image);
        entry->layer_keys.insert(std::move(key));
    }
    return layer->image;
}

std::optional<scene::ImageFacts> image_facts(std::string_view path) {
    auto image = load_image(path);
    if (!image)
        return std::nullopt;
    return scene::ImageFacts{image->width, image->height, image->labels};
}

void clear_image_cache() {
    Slots removed_slots; // freed after the lock is released
    auto& cache = image_cache();
    std::lock_guard lock(cache.mutex);
    cache.refused.clear();
    // The entries are the keys images were asked for by: each path text of a whole file, and each path
    // text and label of a layer. Renderings are no entries: they are dropped without being counted.
    std::size_t removed = 0;
    for (const Slot& slot : cache.slots) {
        const auto& entry = std::get<ImageEntry>(slot.content);
        removed += entry.paths.size() + entry.layer_keys.size();
    }
    if (cache.slots.empty() && cache.rendered.empty())
        return;
    removed_slots.swap(cache.slots);
    removed_slots.splice(removed_slots.end(), cache.rendered);
    cache.files.clear();
    cache.paths.clear();
    cache.images.clear();
    cache.renderings.clear();
    cache.total = 0;
    cache.rendered_total = 0;
    cache.rendering_misses.clear();
    if (removed > 0)
        PW_LOG_DEBUG(log_target, "image cache cleared", ("removed", removed));
}

std::shared_ptr<const DevicePixels> device_pixels(const std::shared_ptr<const CachedImage>& image,
                                                  const RawPixmap& pixmap) {
    if (pixmap.width == 0 || pixmap.height == 0 ||
        pixmap.pixels.size() != std::size_t{pixmap.width} * pixmap.height * 4)
        return nullptr;
    auto& cache = image_cache();
    // Under the cache's lock.
    const auto find = [&]() -> std::shared_ptr<const DevicePixels> {
        auto found = cache.images.find(image.get());
        if (found == cache.images.end())
            return nullptr;
        for (const auto& [source, pixels] : std::get<ImageEntry>(found->second->content).device) {
            if (source == &pixmap)
                return pixels;
        }
        return nullptr;
    };
    const auto make = [&]() -> std::optional<std::shared_ptr<const DevicePixels>> {
        const std::size_t count = std::size_t{pixmap.width} * pixmap.height;
        auto memory = support::reserve_memory(count * 4);
        if (!memory)
            return std::nullopt;
        DevicePixels made;
        made.width = pixmap.width;
        made.height = pixmap.height;
        made.words.resize(count);
        rgba_to_device_words(pixmap.pixels.data(), made.words.data(), count);
        return support::share_reserved(std::move(made), std::move(*memory));
    };
    const auto store = [&](std::shared_ptr<const DevicePixels> pixels) {
        Slots dropped;
        std::lock_guard lock(cache.mutex);
        if (auto stored = find())
            return stored;
        if (ImageEntry* entry = cache.grow(image.get(), pixels->words.size() * 4, dropped))
            entry->device.emplace_back(&pixmap, pixels);
        return pixels;
    };
    return make_once<DevicePixels>(cache.converting, &pixmap, find, make, store);
}

std::shared_ptr<const DevicePixels> find_rendering(std::string_view key) {
    auto& cache = image_cache();
    std::lock_guard lock(cache.mutex);
    auto found = cache.renderings.find(key);
    if (found == cache.renderings.end()) {
        if (cache.rendering_misses.size() >= max_remembered_misses)
            cache.rendering_misses.clear();
        ++cache.rendering_misses[KeyHash{}(key)];
        return nullptr;
    }
    cache.rendered.splice(cache.rendered.begin(), cache.rendered, found->second);
    return std::get<RenderingEntry>(found->second->content).pixels;
}

void store_rendering(std::string key, std::shared_ptr<const DevicePixels> pixels) {
    const std::uint64_t bytes = pixels->words.size() * 4 + key.size() + sizeof(Slot);
    Slots dropped;
    auto& cache = image_cache();
    std::lock_guard lock(cache.mutex);
    const auto misses = cache.rendering_misses.find(KeyHash{}(key));
    if (misses == cache.rendering_misses.end() || misses->second < 2 || bytes > cache.rendering_budget() ||
        cache.renderings.contains(key))
        return;
    cache.rendering_misses.erase(misses);
    while (!cache.rendered.empty() &&
           (cache.rendered_total + bytes > cache.rendering_budget() || cache.total + bytes > cache.budget))
        cache.drop(std::prev(cache.rendered.end()), dropped);
    if (cache.total + bytes > cache.budget)
        return; // images fill the budget
    cache.rendered.push_front(Slot{RenderingEntry{key, std::move(pixels)}, bytes});
    cache.total += bytes;
    cache.rendered_total += bytes;
    cache.renderings.emplace(std::move(key), cache.rendered.begin());
}

void set_image_budget(std::uint64_t bytes) {
    Slots dropped;
    auto& cache = image_cache();
    std::lock_guard lock(cache.mutex);
    cache.budget = bytes;
    while (!cache.rendered.empty() && cache.rendered_total > cache.rendering_budget())
        cache.drop(std::prev(cache.rendered.end()), dropped);
    while (cache.total > cache.budget)
        cache.drop(cache.slots.empty() ? std::prev(cache.rendered.end()) : std::prev(cache.slots.end()),
                   dropped);
}

std::uint64_t image_budget() {
    auto& cache = image_cache();
    std::lock_guard lock(cache.mutex);
    return cache.budget;
}

} // namespace renderer_core::image_cache
