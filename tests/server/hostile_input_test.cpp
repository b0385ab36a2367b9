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
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/evaluation_graphs.hpp"
#include "common/image_fixtures.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace test_common;

struct Outcome {
    int status = -1;    // exit status, or -1 when ended by a signal or the guard
    std::string output; // standard output (the log) and standard error together
    bool hung = false;
    std::uint64_t peak_kib = 0; // the child's largest resident set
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
    rusage usage{};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (::wait4(child, &raw, WNOHANG, &usage) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            outcome.hung = true;
            ::kill(child, SIGKILL);
            ::wait4(child, &raw, 0, &usage);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    outcome.peak_kib = static_cast<std::uint64_t>(usage.ru_maxrss);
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

// One scene per entry of `scenes` (each a list of nodes, all children of their scene), of `side` pixels
// square and `frames` frames.
std::string scenes_document(const std::vector<std::vector<std::string>>& scenes, int side = 64,
                            int frames = 1) {
    std::string out = R"({"version":1,"scenes":[)";
    for (std::size_t s = 0; s < scenes.size(); ++s) {
        std::string children, nodes;
        for (std::size_t i = 0; i < scenes[s].size(); ++i) {
            children += (i ? "," : "") + std::to_string(i);
            nodes += (i ? "," : "") + scenes[s][i];
        }
        out += (s ? "," : "") + std::string(R"({"name":"s)") + std::to_string(s) + R"(","width":)" +
               std::to_string(side) + R"(,"height":)" + std::to_string(side) +
               R"(,"background":"#204080","frames":)" + std::to_string(frames) + R"(,"children":[)" +
               children + R"(],"nodes":[)" + nodes + "]}";
    }
    return out + "]}";
}

// A black 1-bit PNG of side × side pixels: a few kilobytes on disk, 4 bytes a pixel decoded.
std::string black_png(int side) {
    return make_png({side, side, 1, PNG_COLOR_TYPE_GRAY, Pixels(std::size_t((side + 7) / 8) * side, 0)});
}

// The memory budget in MiB that a run's log names (DEBUG "memory budget {} MiB, {} workers"), as text.
std::string budget_in_force(const std::string& output) {
    const std::string_view key = "memory budget ";
    const auto at = output.find(key);
    if (at == std::string::npos)
        return "(not logged)";
    const auto start = at + key.size();
    return output.substr(start, output.find(' ', start) - start);
}

// The hidden temporary files a render command left in `directory`.
std::vector<std::string> hidden_files(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory))
        if (entry.path().filename().string().starts_with("."))
            names.push_back(entry.path().filename().string());
    return names;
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

    // Text in 400 frames, for as many workers: each starts threads of its own and the font library more.
    write("texts.json",
          R"({"version":1,"scenes":[{"name":"s","width":64,"height":48,"background":"#204080",)"
          R"("frames":400,"children":[0],"nodes":[{"kind":"text","font_size":12,"children":[1]},)"
          R"({"kind":"tspan","text":"many workers"}]}]})");

    // A project file nested 50,000 levels deep.
    fs::create_directory(dir_ / "project");
    write("project/pelliwarp.toml", "a" + repeat(".a", 49'999) + " = 1\n");

    // Pictures too large for the memory budget, or drawn far larger than the frame shows: a 1-bit PNG and
    // a progressive CMYK JPEG that decode to 512 MiB or more, frames of 16384² and 23170², a 1 × 1
    // picture in a half-transparent 30000² box, an SVG filter over 23000², and PDF pages keeping copies
    // of images.
    write("huge.png", black_png(11585));
    std::string cmyk = make_jpeg(8, 8, 4, JCS_CMYK, {200, 100, 50, 20}, true);
    ASSERT_TRUE(declare_jpeg_size(cmyk, 11585, 11585));
    write("cmyk.jpg", cmyk);
    write("dot.png", black_png(1));
    write(
        "dot.svg",
        R"(<svg xmlns="http://www.w3.org/2000/svg" width="1" height="1"><rect width="1" height="1"/></svg>)");
    write("flood.svg", R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="23000" height="23000">)svg"
                       R"svg(<filter id="f"><feFlood flood-color="red"/></filter>)svg"
                       R"svg(<rect width="23000" height="23000" filter="url(#f)"/></svg>)svg");
    write("large.png", black_png(5000));
    write("huge-png.json", scenes_document({{image_node("huge.png")}}, 64, 8));
    write("cmyk.json", scenes_document({{image_node("cmyk.jpg")}}, 64, 4));
    write("frame-16384.json", scenes_document({{}}, 16384, 8));
    const auto box = [](const char* file) {
        return R"({"kind":"image","file":")" + std::string(file) + R"(","w":30000,"h":30000,"alpha":0.5})";
    };
    write("box.json", scenes_document({{box("dot.png")}, {box("dot.svg")}}));
    write("flood.json", scenes_document({{image_node("flood.svg")}}));
    std::vector<std::string> huge_nodes, large_nodes;
    for (const char* path : {"huge.png", "./huge.png", ".//huge.png", "sub/../huge.png"})
        huge_nodes.push_back(image_node(path));
    for (const char* path : {"large.png", "./large.png", ".//large.png", "sub/../large.png",
                             "./sub/../large.png", "sub/.././large.png"})
        large_nodes.push_back(image_node(path));
    write("pdf-huge.json", scenes_document({huge_nodes}));
    write("pdf-large.json", scenes_document({large_nodes}));
    // The budget is fitted to the limits (and logged at DEBUG): "{budget}" stands for the one in force.
    const std::string over_budget =
        "error: out of memory: the frame needs more than the memory budget of {budget} MiB\n";

    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::uint64_t memory_mb;
        int status;
        std::string output_part; // in the log or the error line; empty: nothing to look for
    };
    const Case cases[] = {
        {"a 1-bit PNG decoding to 512 MiB, on 8 workers",
         {"render-png", "-t", "8", "huge-png.json", "out-huge"},
         900,
         0,
         "11585 × 11585 pixels is more than the limit of"},
        {"a progressive CMYK JPEG decoding to 512 MiB, on 8 workers",
         {"render-png", "-t", "8", "cmyk.json", "out-cmyk"},
         900,
         0,
         "11585 × 11585 pixels is more than the limit of"},
        {"frames of 16384², on 8 workers",
         {"render-png", "-t", "8", "frame-16384.json", "out-16384"},
         900,
         1,
         over_budget},
        {"a frame fitted to 23170²",
         {"render-png", "--target-resolution", "23170x23170", "flood.json", "out-23170"},
         900,
         1,
         over_budget},
        {"1 × 1 pictures in half-transparent 30000² boxes",
         {"render-png", "-t", "8", "box.json", "out-box"},
         900,
         0,
         ""},
        {"an SVG filter over 23000²", {"render-png", "flood.json", "out-flood"}, 900, 0, ""},
        {"PDF pages of images decoding to 512 MiB", {"render-pdf", "pdf-huge.json", "huge.pdf"}, 900, 0, ""},
        {"PDF image copies beyond the budget",
         {"render-pdf", "pdf-large.json", "large.pdf"},
         1900,
         1,
         "error: out of memory: the document needs more"},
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
        {"a thousand workers asked for",
         {"render-png", "-t", "1000", "texts.json", "out-texts"},
         4096,
         0,
         ""},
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
            std::string part = c.output_part;
            if (const auto at = part.find("{budget}"); at != std::string::npos)
                part.replace(at, 8, budget_in_force(outcome.output));
            EXPECT_NE(outcome.output.find(part), std::string::npos) << outcome.output;
        }
    }
    EXPECT_TRUE(fs::exists(dir_ / "out-spellings/frame0.png"));
    EXPECT_TRUE(fs::exists(dir_ / "huge.pdf"));
    EXPECT_FALSE(fs::exists(dir_ / "large.pdf"));
    EXPECT_EQ(hidden_files(dir_), std::vector<std::string>{});
    EXPECT_TRUE(fs::exists(dir_ / "out-widths/frame0.png"));
    EXPECT_FALSE(fs::exists(dir_ / "measured.pdf"));
}

// Workers that draw the same large picture share one decode of it and its drawing copy: the peak memory
// of eight workers stays that of one, where each decoding its own would add 7 × 128 MiB.
TEST_F(HostileInput, PeakMemoryDoesNotGrowWithTheWorkers) {
    write("large.png", black_png(4096));
    write("frames.json", scenes_document({{image_node("large.png")}}, 64, 8));
    std::uint64_t peaks[2] = {};
    for (int i = 0; i < 2; ++i) {
        const std::string workers = i == 0 ? "1" : "8";
        SCOPED_TRACE(workers + " workers");
        const Outcome outcome =
            run_limited({"render-png", "-t", workers, "frames.json", "out-" + workers}, dir_, 1900);
        EXPECT_FALSE(outcome.hung);
        EXPECT_EQ(outcome.status, 0) << outcome.output;
        peaks[i] = outcome.peak_kib >> 10;
    }
    EXPECT_LT(peaks[1], peaks[0] + 160) << peaks[0] << " MiB on 1 worker, " << peaks[1] << " MiB on 8";
}

TEST_F(HostileInput, LibraryWorkIsBoundedBeforeTheLibraryIsCalled) {
    // A path of `count` lines back and forth across a 1920 x 1080 scene, its two points listed alternately.
    const auto path = [](std::size_t count, const std::string& style, const std::string& end) {
        std::string children = "1";
        for (std::size_t i = 0; i < count / 2; ++i)
            children += ",2,3";
        return R"({"version":1,"scenes":[{"name":"s","width":1920,"height":1080,"background":"#000000",)"
               R"("frames":1,"children":[0],"nodes":[{"kind":"path","stroke":"#ffffff",)" +
               style + R"(,"children":[)" + children + R"(]},{"kind":"move","x":0,"y":0},)" +
               R"({"kind":"line",)" + end + R"(},{"kind":"line","x":0,"y":10}]}]})";
    };
    write("dashes.json",
          path(1000, R"("stroke_width":1,"dash_on":0.3,"dash_off":0.3)", R"("x":4e6,"y":1080)"));
    write("segments.json", path(200'000, R"("stroke_width":2,"fill":"#ff0000")", R"("x":1920,"y":1080)"));
    const auto text = [](const std::string& span, const std::string& extra) {
        return document({R"({"kind":"text","font_size":16,"children":[1])" + extra + "}",
                         R"({"kind":"tspan","text":")" + span + R"("})"},
                        1);
    };
    write("word.json", text(repeat("a", 100'000), R"(,"wrap":200)"));
    write("marks.json", text("a" + repeat("\\u0301", 100'000), ""));
    write("lines.json", text(repeat("x = 1\\n", 100'000), R"(,"font":"monospace","sh_language":"Python")"));
    // Under the largest image the budget of this test's limits takes, so that its scans are what is refused.
    write("scans.jpg", make_jpeg_of_empty_scans(2000, 2048, 2048));
    write("scans.json", document({image_node("scans.jpg")}));
    const std::string stack = R"(<image w="64" h="48"><stack><layer src="zero0"/><layer src="zero1"/>)"
                              R"(<layer src="zero2"/></stack></image>)";
    write("zeros.ora", make_zip_of_zeros({{"stack.xml", stack}}, 3, 64u << 20));
    write("zeros.json", document({image_node("zeros.ora")}));
    write("octaves.svg", R"(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="48"><filter id="f">)"
                         R"(<feTurbulence baseFrequency="0.05" numOctaves="1000000"/></filter>)"
                         R"x(<rect width="64" height="48" filter="url(#f)"/></svg>)x");
    write("octaves.json", document({image_node("octaves.svg")}));
    write("convolve.svg", R"(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="48"><filter id="f">)"
                          R"(<feConvolveMatrix order="300" kernelMatrix="1"/></filter>)"
                          R"x(<rect width="64" height="48" filter="url(#f)"/></svg>)x");
    write("convolve.json", document({image_node("convolve.svg")}));

    struct Case {
        const char* name;
        const char* document;
        std::string output_part; // the warning that names the limit
    };
    const Case cases[] = {
        {"a stroke dashed 0.3/0.3 along 1,000 lines 4e6 long", "dashes.json",
         "stroke drawn solid: it would be cut into"},
        {"a path of 200,000 segments across the frame", "segments.json", "path not drawn: its edges cross"},
        {"a word of 100,000 letters wrapped at 200", "word.json", ""},
        {"a letter carrying 100,000 marks", "marks.json", "marks dropped beyond the limit of 32"},
        {"100,000 highlighted lines in one span", "lines.json", "text cut after"},
        {"a progressive JPEG of 2,000 empty scans", "scans.json", "scans for its size"},
        {"an OpenRaster image of three entries of 64 MiB of zeros", "zeros.json",
         "its layers inflate to more than the limit"},
        {"an SVG turbulence of 1,000,000 octaves", "octaves.json",
         "feTurbulence has 1000000 octaves, more than the limit of 16"},
        {"an SVG convolution of order 300", "convolve.json", "feConvolveMatrix has order 300 300"},
    };
    for (const Case& c : cases) {
        for (const char* command : {"render-png", "render-pdf"}) {
            SCOPED_TRACE(std::string(c.name) + ", " + command);
            const std::string output = std::string(command) == "render-png" ? "out-png" : "out.pdf";
            const Outcome outcome = run_limited({command, c.document, output}, dir_, 1200);
            EXPECT_FALSE(outcome.hung);
            EXPECT_EQ(outcome.status, 0) << outcome.output;
            if (!c.output_part.empty() && !(c.output_part.starts_with("path") && output == "out.pdf")) {
                EXPECT_NE(outcome.output.find(c.output_part), std::string::npos) << outcome.output;
            }
        }
    }
}
