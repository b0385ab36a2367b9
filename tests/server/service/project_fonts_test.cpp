// The project's font directories are loaded by a helper process first, under the font-load limit: fonts
// the font library would spend minutes on are refused with one error naming the load and the limit, when
// the service starts and when the project file is saved, and the service goes on with the fonts it had.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/files.hpp"
#include "common/temp_dir.hpp"
#include "server/jobs/process.hpp"
#include "service_fixture.hpp"
#include "service_process.hpp"

namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using service_process::ServiceProcess;
using service_test::Answer;

constexpr std::string_view key = "fonts-token";
const fs::path system_font = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

std::uint32_t big_endian(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
        value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

void put_big_endian(std::string& bytes, std::size_t at, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<char>(value >> (8 * (3 - i)) & 0xff);
}

// A TrueType collection of `faces` faces, every one the system font: the font library reads each of them.
std::string font_collection(std::uint32_t faces) {
    std::string font = test_common::read_file(system_font);
    const std::uint32_t start = 12 + 4 * faces;
    const std::uint32_t tables = big_endian(font, 4) >> 16;
    for (std::uint32_t i = 0; i < tables; ++i) {
        const std::size_t at = 12 + 16 * i + 8;
        put_big_endian(font, at, big_endian(font, at) + start);
    }
    std::string out = "ttcf";
    out.resize(12 + 4 * faces);
    put_big_endian(out, 4, 0x00010000);
    put_big_endian(out, 8, faces);
    for (std::uint32_t i = 0; i < faces; ++i)
        put_big_endian(out, 12 + 4 * i, start);
    return out + font;
}

TEST(ProjectFonts, FontsTheLibraryWouldSpendMinutesOnAreRefused) {
    if (!fs::exists(system_font))
        GTEST_SKIP() << "no system font to copy";
    test_common::TempDir scratch("fonts");
    const fs::path project = scratch.path() / "project";
    fs::create_directories(project / "slow");
    fs::create_directories(project / "good");
    const std::string collection = font_collection(24000);
    for (int i = 0; i < 4; ++i)
        test_common::write_file(project / "slow" / (std::to_string(i) + ".ttc"), collection);
    fs::copy_file(system_font, project / "good/added.ttf");
    const auto refused = [](const std::string& directory) {
        return "loading fonts from " + directory + " takes more than the limit of 5 s of processor time";
    };

    // At start (where a relative directory is taken from the directory the program starts in): one error
    // line, status 1.
    const std::string slow = (project / "slow").string();
    test_common::write_file(project / "pelliwarp.toml", "fps = 24\nfont_directories = [\"" + slow + "\"]\n");
    const fs::path log = scratch.path() / "start.log";
    auto child = server::jobs::Child::spawn(
        {.program = "sh",
         .args = {"-c", "exec timeout 60 \"$0\" open \"$1\" --port 0 --token t >\"$2\" 2>&1",
                  PELLIWARP_BINARY, project.string(), log.string()},
         .stdin_mode = server::jobs::Stdio::null,
         .stdout_mode = server::jobs::Stdio::null,
         .stderr_mode = server::jobs::Stdio::null});
    ASSERT_TRUE(child) << child.error().message();
    const auto started = std::chrono::steady_clock::now();
    auto ended = child->wait();
    ASSERT_TRUE(ended) << ended.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    EXPECT_EQ(ended->status.code, 1);
    // The one error line (logging at debug level, where set, goes before it).
    const std::string output = test_common::read_file(log);
    const std::string line = "error: " + refused(slow) + "\n";
    EXPECT_TRUE(output.starts_with(line) || output.find("\n" + line) != std::string::npos) << output;
    EXPECT_EQ(output.find("error: "), output.rfind("error: ")) << output;

    // Saved through the service: refused, the fonts and the settings it had kept.
    test_common::write_file(project / "pelliwarp.toml", "fps = 24\nfont_directories = [\"good\"]\n");
    ServiceProcess service(project, "true", std::string(key), scratch.path() / "service.log");
    boost::asio::io_context io;
    const auto save = [&](const std::string& text) {
        return service_test::request_at(io, service.port(), http::verb::put,
                                        service_test::with_token("/file?path=pelliwarp.toml", key), text, "",
                                        60s);
    };
    const Answer refusal = save("fps = 30\nfont_directories = [\"slow\"]\n");
    EXPECT_EQ(refusal.status, 422u);
    EXPECT_EQ(refusal.body, refused("slow"));
    const Answer listing =
        service_test::request_at(io, service.port(), http::verb::get, service_test::with_token("/ls", key));
    EXPECT_EQ(listing.status, 200u);
    EXPECT_EQ(save("fps = 24\nfont_directories = [\"good\", \"good\"]\n").status, 204u);
    const auto status = service.stop(SIGTERM);
    EXPECT_EQ(status.signal, SIGTERM);
}

} // namespace
