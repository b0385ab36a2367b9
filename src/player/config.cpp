/*
 * Converts a package configuration from JSON text and back. The field table in from_json and the
 * key sequence in to_json name the same three keys, so a change to one needs the same change in
 * the other.
 */
#include "player/config.hpp"

#include "support/json_fields.hpp"
#include "support/json_reader.hpp"
#include "support/json_writer.hpp"

namespace player::config {

namespace json = support::json;

namespace {

// The list refused once it passes the bound, before the rest of it is read.
support::Result<std::vector<std::string>> read_listings(json::Reader& r) {
    std::vector<std::string> scenes;
    PW_CHECK(json::read_sequence(r, [&]() -> support::Status {
        // Checked before an entry is read: a list of exactly max_listings passes, and one more
        // entry fails the whole load.
        if (scenes.size() == max_listings)
            return support::fail("package lists more than {} scene documents", max_listings);
        scenes.push_back(PW_TRY(json::FieldReader<std::string>::read(r)));
        return {};
    }));
    return scenes;
}

} // namespace

support::Result<PackageConfig> PackageConfig::from_json(std::string_view text) {
    constexpr auto required = json::Presence::Required;
    // Static, so the table is built on the first call and shared by later ones; only "scenes" is
    // given a reader of its own, for the bound.
    static const json::Fields<PackageConfig> fields(
        "struct PackageConfig", json::UnknownKeys::Skip,
        json::field<&PackageConfig::scenes, read_listings>("scenes", required),
        json::field<&PackageConfig::fps>("fps", required),
        json::field<&PackageConfig::image_map>("image_map", required));
    json::Reader r(text);
    PackageConfig config = PW_TRY(fields.read(r));
    PW_CHECK(r.finish());
    return config;
}

std::string PackageConfig::to_json() const {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("scenes");
    w.begin_array();
    for (const auto& scene : scenes)
        w.string(scene);
    w.end_array();
    w.key("fps");
    w.u64(fps);
    w.key("image_map");
    w.begin_object();
    for (const auto& [key, entry] : image_map) {
        w.key(key);
        w.string(entry);
    }
    w.end_object();
    w.end_object();
    return out;
}

} // namespace player::config
