#include "player/config.hpp"

#include "support/json_reader.hpp"
#include "support/json_writer.hpp"

namespace player::config {

namespace json = support::json;

namespace {

const json::RecordShape& package_config_shape() {
    static const json::RecordShape shape("struct PackageConfig", {"scenes", "fps", "image_map"},
                                         {"scenes", "fps", "image_map"});
    return shape;
}

support::Status read_field(json::Reader& r, PackageConfig& config, std::size_t index) {
    switch (index) {
    case 0:
        return json::read_sequence(r, [&]() -> support::Status {
            config.scenes.emplace_back(PW_TRY(r.read_string()));
            return {};
        });
    case 1:
        config.fps = PW_TRY(json::read_u32(r));
        return {};
    default:
        return json::read_map(r, [&](std::string_view key) -> support::Status {
            std::string name(key);
            // A repeated key keeps its last value, as for any map read from JSON.
            config.image_map.insert_or_assign(std::move(name), std::string(PW_TRY(r.read_string())));
            return {};
        });
    }
}

} // namespace

support::Result<PackageConfig> PackageConfig::from_json(std::string_view text) {
    json::Reader r(text);
    PackageConfig config;
    PW_CHECK(json::read_record(r, package_config_shape(),
                               [&](std::size_t index) { return read_field(r, config, index); }));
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
