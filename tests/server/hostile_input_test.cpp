// Small hostile inputs given to the program as a user would: each run ends in bounded time and memory with
// the expected status and message. The program runs as a child process under a memory limit (an
// address-space limit, or AddressSanitizer's RSS limit in sanitized builds, where the address space is
// reserved up front), a file-size limit, and a generous wall-clock guard against hangs.

#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/evaluation_graphs.hpp"
#include "common/image_fixtures.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace test_fixtures;

struct Outcome {
    int status = -1;    // exit status, or -1 when ended by a signal or the guard
    std::string output; // standard output (the log) and standard error together
    bool hung = false;
};

// Runs the program in `directory` with `memory_mb` of memory at most.
Outcome run_limited(const std::vector<std::string>& arguments, const fs::path& directory,
                    std::uint64_t memory_mb) {
    const fs::path output_path = directory / "output.txt";
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        if (!std::string_view(*entry).starts_with("ASAN_OPTIONS="))
            environment.emplace_back(*entry);
    }
#if defined(__SANITIZE_ADDRESS__)
    // A small quarantine, so that memory the program has freed does not count against it.
    environment.push_back("ASAN_OPTIONS=quarantine_size_mb=16:hard_rss_limit_mb=" +
                          std::to_string(memory_mb));
#endif
    std::vector<char*> argv{const_cast<char*>(PELLIWARP_BINARY)};
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    const pid_t child = ::fork();
    if (child == 0) {
        // Only async-signal-safe calls until exec.
        const int output = ::open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int null = ::open("/dev/null", O_RDONLY);
        if (output < 0 || null < 0 || ::chdir(directory.c_str()) != 0)
            ::_exit(127);
        ::dup2(null, 0);
        ::dup2(output, 1);
        ::dup2(output, 2);
        const rlimit file_size{256u << 20, 256u << 20};
        ::setrlimit(RLIMIT_FSIZE, &file_size);
#if !defined(__SANITIZE_ADDRESS__)
        const rlimit address_space{memory_mb << 20, memory_mb << 20};
        ::setrlimit(RLIMIT_AS, &address_space);
#endif
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    Outcome outcome;
    int raw = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (::waitpid(child, &raw, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            outcome.hung = true;
            ::kill(child, SIGKILL);
            ::waitpid(child, &raw, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    outcome.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    std::ifstream in(output_path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    outcome.output = text.str();
    return outcome;
}

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i)
        out += piece;
    return out;
}

// A one-scene document of 64 x 48 with these nodes, all children of the scene.
std::string document(const std::vector<std::string>& nodes, std::size_t roots = 0) {
    std::string children;
    for (std::size_t i = 0; i < (roots ? roots : nodes.size()); ++i)
        children += (i ? "," : "") + std::to_string(i);
    std::string joined;
    for (const std::string& node : nodes)
        joined += (joined.empty() ? "" : ",") + node;
    return R"({"version":1,"scenes":[{"name":"s","width":64,"height":48,"background":"#204080","frames":1,)"
           R"("children":[)" +
           children + R"(],"nodes":[)" + joined + "]}]}";
}

std::string image_node(const std::string& file) {
    return R"({"kind":"image","file":")" + file + R"(","w":64,"h":48})";
}

class HostileInput : public testing::Test {
protected:
    void SetUp() override { std::setlocale(LC_CTYPE, "C.UTF-8"); }

    void write(const std::string& name, std::string_view bytes) { write_file((dir_ / name).string(), bytes); }

    test_common::TempDir temp_{"hostile"};
    fs::path dir_ = temp_.path();
};

} // namespace

TEST_F(HostileInput, EachRunEndsWithinItsLimits) {
    // A small JPEG declaring 8192 x 8192 pixels: 256 MiB decoded, once however its path is spelt.
    std::string jpeg = make_jpeg(8, 8, 3, JCS_RGB, {10, 200, 30});
    ASSERT_TRUE(declare_jpeg_size(jpeg, 8192, 8192));
    write("big.jpg", jpeg);
    fs::create_directory(dir_ / "sub");
    fs::create_symlink("big.jpg", dir_ / "link.jpg");
    std::vector<std::string> spellings;
    for (const char* path : {"big.jpg", "./big.jpg", ".//big.jpg", "sub/../big.jpg", "link.jpg"})
        spellings.push_back(image_node(path));
    spellings.push_back(image_node((dir_ / "big.jpg").string()));
    write("spellings.json", document(spellings));

    // An OpenRaster image whose 64 layer records name one PNG of 4096 x 4096 pixels (64 MiB decoded).
    std::string stack = R"(<image w="4096" h="4096"><stack>)";
    for (int i = 0; i < 64; ++i)
        stack += R"(<layer name="l)" + std::to_string(i) + R"(" src="one.png"/>)";
    stack += "</stack></image>";
    write("layers.ora", make_zip({{"stack.xml", stack},
                                  {"one.png", make_png({4096, 4096, 1, PNG_COLOR_TYPE_GRAY,
                                                        Pixels(std::size_t{512} * 4096, 0x55)})}}));
    write("ora.json", document({image_node("layers.ora")}));

    // An SVG of a thousand layers, each drawn on its own by one image node.
    std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg" width="1000" height="1000">)";
    for (int i = 0; i < 1000; ++i)
        svg += R"(<g label="L)" + std::to_string(i) + R"("><rect x=")" + std::to_string(i % 100 * 10) +
               R"(" y=")" + std::to_string(i / 100 * 10) + R"(" width="9" height="9"/></g>)";
    write("layers.svg", svg + "</svg>");
    std::vector<std::string> layer_nodes{R"({"kind":"image","file":"layers.svg","w":64,"h":48,"children":[)"};
    for (int i = 1; i <= 1000; ++i)
        layer_nodes[0] += (i > 1 ? "," : "") + std::to_string(i);
    layer_nodes[0] += "]}";
    for (int i = 0; i < 1000; ++i)
        layer_nodes.push_back(R"({"kind":"layer","layer_name":"L)" + std::to_string(i) + R"("})");
    write("svg.json", document(layer_nodes, 1));

    // Files that are not regular: a FIFO without a writer, a device without end, named like images and
    // fonts.
    ASSERT_EQ(::mkfifo((dir_ / "pipe.png").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir_ / "zero.jpg");
    write("devices.json", document({image_node("pipe.png"), image_node("zero.jpg")}));
    fs::create_directory(dir_ / "fonts");
    ASSERT_EQ(::mkfifo((dir_ / "fonts/pipe.ttf").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir_ / "fonts/zero.otf");

    // A gradient of 100,000 stops.
    std::string stops;
    for (int i = 0; i < 100'000; ++i)
        stops +=
            (i ? "," : "") + ("[" + std::to_string(i / 1e5) + (i % 2 ? ",\"#ff0000\"]" : ",\"#0000ff\"]"));
    write("gradient.json",
          document({R"({"kind":"rect","w":64,"h":48,"fill":["gradient",[)" + stops + "],30]}"}));

    // Evaluations that ask for the same values over and over, and lines that expand into a million spans.
    const auto write_graph = [&](const std::string& name, const evaluation_graphs::Graph& graph) {
        write(name, document(graph.nodes, graph.roots));
    };
    write_graph("mapped.json", evaluation_graphs::mapped_chain(30));
    write_graph("measured.json", evaluation_graphs::measured_paths(12, false));
    write_graph("widths.json", evaluation_graphs::width_cycle(40));
    write_graph("lines.json", evaluation_graphs::fanned_lines(6, 10));

    // A project file nested 50,000 levels deep.
    fs::create_directory(dir_ / "project");
    write("project/pelliwarp.toml", "a" + repeat(".a", 49'999) + " = 1\n");

    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::uint64_t memory_mb;
        int status;
        std::string output_part; // in the log or the error line; empty: nothing to look for
    };
    const Case cases[] = {
        {"one huge JPEG under six spellings",
         {"render-png", "-t", "2", "spellings.json", "out-spellings"},
         1200,
         0,
         ""},
        {"OpenRaster layers naming one PNG", {"render-png", "-t", "2", "ora.json", "out-ora"}, 900, 0, ""},
        {"a thousand SVG layers", {"render-png", "-t", "2", "svg.json", "out-svg"}, 900, 0, ""},
        {"images that are a FIFO and a device", {"render-png", "devices.json", "out-devices"}, 900, 0, ""},
        {"fonts that are a FIFO and a device",
         {"render-png", "--font-dir", "fonts", "devices.json", "out-fonts"},
         900,
         0,
         "failed to load font fonts/pipe.ttf: not a regular file"},
        {"a gradient of 100,000 stops", {"render-png", "gradient.json", "out-gradient"}, 900, 0, ""},
        {"30 groups mapped through their ancestors",
         {"render-png", "-t", "8", "mapped.json", "out-mapped"},
         900,
         0,
         ""},
        {"12 paths measuring each other",
         {"render-pdf", "measured.json", "measured.pdf"},
         900,
         1,
         "error: evaluating frame 0 takes more than 16777216 steps\n"},
        {"widths through a cycle of 40 groups", {"render-png", "widths.json", "out-widths"}, 900, 0, ""},
        {"lines listing the next line ten times",
         {"render-png", "-t", "1", "lines.json", "out-lines"},
         900,
         1,
         "error: evaluating frame 0 builds more than 65536 text lines and spans\n"},
        {"a project file nested 50,000 levels",
         {"open", "project"},
         900,
         1,
         "error: failed to load pelliwarp.toml: TOML parse error at line 1, column 256\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = run_limited(c.arguments, dir_, c.memory_mb);
        EXPECT_FALSE(outcome.hung);
        EXPECT_EQ(outcome.status, c.status) << outcome.output;
        if (!c.output_part.empty()) {
            EXPECT_NE(outcome.output.find(c.output_part), std::string::npos) << outcome.output;
        }
    }
    EXPECT_TRUE(fs::exists(dir_ / "out-spellings/frame0.png"));
    EXPECT_TRUE(fs::exists(dir_ / "out-widths/frame0.png"));
    EXPECT_FALSE(fs::exists(dir_ / "measured.pdf"));
}
