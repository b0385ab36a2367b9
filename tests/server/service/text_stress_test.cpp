// The editor service as users run it, under text work from several clients at once: live builds of text
// documents, each followed by its node bounds, a frame and the scene trees, while fonts are added to the
// project midway. Every font map, layout engine and font set the service makes is then used from many
// threads; the service must neither crash nor answer wrongly.

#include "service_fixture.hpp"
#include "service_process.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "support/json_reader.hpp"
#include "support/json_value.hpp"

namespace {

using namespace service_test;
namespace fs = std::filesystem;

const fs::path dejavu_dir = "/usr/share/fonts/truetype/dejavu";

// A text document of build `build` in one of four type sizes: a row of two text nodes (styled spans,
// three families) and a rectangle placed by the texts' measured widths, and a wrapped paragraph with
// centred and justified lines. The build number only changes digits, which the fonts give one width, so
// a size's answers are the same in every build but for the texts.
std::string text_document(int build, int size_index) {
    static constexpr std::array<int, 4> sizes{14, 18, 22, 27};
    const int size = sizes[static_cast<std::size_t>(size_index)];
    char digits[8];
    std::snprintf(digits, sizeof digits, "%04d", build % 10000);
    const std::string d = digits;
    const std::string r(d.rbegin(), d.rend());
    const std::string s = std::to_string(size);
    return R"({"version":1,"scenes":[{"name":"s","width":320,"height":200,"background":"#ffffff","frames":3,)"
           R"("children":[0,8],"nodes":[)"
           R"({"kind":"group","x":10,"y":10,"layout":{"kind":"row","gap":8,"align":0.5,"reserve":false},)"
           R"("children":[1,5,7]},)"
           R"({"kind":"text","font_size":)" +
           s +
           R"(,"children":[2]},{"kind":"tline","children":[3,4]},)"
           R"({"kind":"tspan","text":"build )" +
           d +
           R"(","fill":"#ff0000"},)"
           R"({"kind":"tspan","text":" )" +
           r +
           R"(","font":"DejaVu Serif","font_weight":700,"italic":true,"underline":1},)"
           R"({"kind":"text","font":"monospace","font_size":)" +
           std::to_string(size + 3) + R"(,"children":[6]},{"kind":"tspan","text":")" + d + d +
           R"("},{"kind":"rect","w":20,"h":20,"fill":"#00ff00"},)"
           R"({"kind":"text","x":10,"y":80,"wrap":150,"text_align":"center","font_size":)" +
           s +
           R"(,"children":[9,10]},{"kind":"tline","children":[11]},)"
           R"({"kind":"tline","text_align":"justify","children":[12]},)"
           R"({"kind":"tspan","text":"line )" +
           d + " of " + r + R"("},{"kind":"tspan","text":"a justified line )" + d + " wrapped at 150 " + d +
           R"("}]}]})";
}

support::json::Value parse(const std::string& text) {
    auto value = support::json::Reader(text).read_value();
    return value ? std::move(*value) : support::json::Value{};
}

// The value with every digit of its "text" members made 0: the scene trees of one size in any build.
void without_build_number(support::json::Value& value) {
    using support::json::Value;
    if (auto* array = std::get_if<Value::Array>(&value.data)) {
        for (Value& item : *array)
            without_build_number(item);
    } else if (auto* object = std::get_if<Value::Object>(&value.data)) {
        for (auto& member : *object) {
            if (auto* text = std::get_if<std::string>(&member.value.data); text && member.key == "text") {
                for (char& c : *text)
                    c = c >= '0' && c <= '9' ? '0' : c;
            } else {
                without_build_number(member.value);
            }
        }
    }
}

// The width and height a PNG file's header gives, or none for bytes that are not a PNG file.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(const std::string& bytes) {
    if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 ||
        bytes.compare(12, 4, "IHDR") != 0)
        return std::nullopt;
    const auto word = [&](std::size_t at) {
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < 4; ++i)
            value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
        return value;
    };
    return std::pair{word(16), word(20)};
}

// What one size of document answers, whatever the build.
struct Expected {
    support::json::Value bounds;
    support::json::Value trees; // without the build number
};

class TextStress : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(project_ / "scenes");
        write_file(project_ / "pelliwarp.toml", "fps = 24\n");
        // The fake scene builder in front of PATH; the service started below inherits it.
        write_fake_builder(dir_.path() / "bin");
        if (const char* path = std::getenv("PATH"))
            saved_path_ = path;
        ::setenv("PATH", ((dir_.path() / "bin").string() + ":" + saved_path_).c_str(), 1);
        ::setenv("TMPDIR", dir_.path().c_str(), 1);
    }
    void TearDown() override {
        ::setenv("PATH", saved_path_.c_str(), 1);
        ::unsetenv("TMPDIR");
    }

    // Builds `document` through the client's socket with the client's own scene script; the build's
    // messages end with a tree and a successful "done".
    bool build(websocket::stream<tcp::socket>& ws, int client, const std::string& document) {
        const std::string script = "scenes/client" + std::to_string(client) + ".sh";
        write_file(project_ / script, writes(document));
        const std::vector<std::string> messages = build_messages(ws, script);
        return messages.size() >= 2 && messages[messages.size() - 2].starts_with(R"({"type":"tree")") &&
               messages.back() == R"({"type":"done","exit_code":0})";
    }

    test_common::TempDir dir_{"text-stress"};
    fs::path project_ = dir_.path() / "project";
    std::string saved_path_;
};

} // namespace

TEST_F(TextStress, ConcurrentTextBuildsAndQueriesWhileFontsAreAdded) {
    constexpr int clients = 4;
    constexpr int builds_per_client = 64;
    // Each size's answers, from builds made one at a time by a service of their own, so that the text work
    // of the service under test starts with all clients at once.
    std::array<Expected, 4> expected;
    {
        service_process::ServiceProcess reference(project_, "true", std::string(token),
                                                  dir_.path() / "reference.log");
        asio::io_context io;
        auto ws = open_socket_at(io, reference.port());
        for (int size = 0; size < 4; ++size) {
            ASSERT_TRUE(build(ws, 0, text_document(0, size))) << reference.log_text();
            const Answer bounds =
                request_at(io, reference.port(), http::verb::get, with_token("/node-bounds?frame=1"));
            const Answer trees =
                request_at(io, reference.port(), http::verb::get, with_token("/trees?from=0&to=2"));
            ASSERT_EQ(bounds.status, 200u) << bounds.body;
            ASSERT_EQ(trees.status, 200u) << trees.body;
            expected[size].bounds = parse(bounds.body);
            expected[size].trees = parse(trees.body);
            without_build_number(expected[size].trees);
            // Every node has bounds, and the measured texts are not empty.
            const auto* object = std::get_if<support::json::Value::Object>(&expected[size].bounds.data);
            ASSERT_TRUE(object);
            EXPECT_EQ(object->size(), 13u);
            const auto* text = expected[size].bounds.find("1");
            ASSERT_TRUE(text && text->find("width"));
            EXPECT_GT(std::get<double>(text->find("width")->data), 10.0);
        }
    }

    service_process::ServiceProcess service(project_, "true", std::string(token), dir_.path() / "log");
    const auto get = [&](asio::io_context& context, const std::string& target) {
        return request_at(context, service.port(), http::verb::get, with_token(target));
    };
    std::mutex mutex;
    std::vector<std::string> failures;
    std::atomic<bool> failed{false};
    std::atomic<int> done_builds{0};
    const auto fail = [&](std::string what) {
        std::lock_guard lock(mutex);
        failures.push_back(std::move(what));
        failed = true;
    };
    const auto matches = [&](const support::json::Value& value, bool trees) {
        return std::ranges::any_of(expected,
                                   [&](const Expected& e) { return (trees ? e.trees : e.bounds) == value; });
    };
    {
        std::vector<std::jthread> threads;
        for (int client = 0; client < clients; ++client) {
            threads.emplace_back([&, client] {
                try {
                    asio::io_context context;
                    auto ws = open_socket_at(context, service.port());
                    for (int i = 0; i < builds_per_client; ++i) {
                        const int build_number = client * 1000 + i;
                        if (!build(ws, client, text_document(build_number, (client + i) % 4)))
                            return fail("build " + std::to_string(build_number) + " failed");
                        ++done_builds;
                        // Another client's build may be the one answered for: any size's answers are right.
                        const Answer bounds = get(context, "/node-bounds?frame=" + std::to_string(i % 3));
                        if (bounds.status != 200 || !matches(parse(bounds.body), false))
                            return fail("node bounds " + std::to_string(bounds.status) + ": " + bounds.body);
                        const Answer frame = get(context, "/frame/" + std::to_string(i % 3));
                        if (frame.status != 200 ||
                            png_size(frame.body) != std::pair<std::uint32_t, std::uint32_t>{320, 200})
                            return fail("frame " + std::to_string(frame.status));
                        const Answer trees = get(context, "/trees?from=0&to=2");
                        support::json::Value tree_value = parse(trees.body);
                        without_build_number(tree_value);
                        if (trees.status != 200 || !matches(tree_value, true))
                            return fail("trees " + std::to_string(trees.status) + ": " +
                                        trees.body.substr(0, 200));
                    }
                } catch (const std::exception& e) {
                    fail(std::string("client ") + std::to_string(client) + ": " + e.what());
                }
            });
        }
        // Fonts are added twice midway, each a new font set that every layout thread moves to; they are
        // copies of the fonts the documents use, so no answer changes.
        threads.emplace_back([&] {
            try {
                asio::io_context context;
                for (int round = 1; round <= 2; ++round) {
                    while (done_builds.load() < (round - 1) * clients * builds_per_client / 2 && !failed)
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    const fs::path fonts = project_ / ("fonts" + std::to_string(round));
                    fs::create_directories(fonts);
                    fs::copy_file(dejavu_dir / "DejaVuSans.ttf", fonts / "added-sans.ttf");
                    fs::copy_file(dejavu_dir / "DejaVuSerif-BoldItalic.ttf", fonts / "added-serif.ttf");
                    std::string config = "fps = 24\nfont_directories = [\"fonts1\"";
                    config += round == 2 ? ", \"fonts2\"]\n" : "]\n";
                    const Answer saved = request_at(context, service.port(), http::verb::put,
                                                    with_token("/file?path=pelliwarp.toml"), config);
                    if (saved.status != 204)
                        fail("saving the project file: " + std::to_string(saved.status) + " " + saved.body);
                }
            } catch (const std::exception& e) {
                fail(std::string("adding fonts: ") + e.what());
            }
        });
    }
    EXPECT_EQ(failures, std::vector<std::string>{}) << service.log_text().substr(0, 4000);
    EXPECT_EQ(done_builds.load(), clients * builds_per_client);
    EXPECT_TRUE(service_process::process_alive(service.pid()));
    const std::string log = service.log_text();
    EXPECT_NE(log.find("loaded font fonts2/added-serif.ttf"), std::string::npos);
}
