// The editor's PDF export page job on its own, for its memory against the page count: the frames of every
// listed document, written as one PDF.
//
//   pw_bench_pdf_export OUTPUT DOCUMENT...

#include <cstdio>
#include <filesystem>
#include <vector>

#include "engine/image_lookup.hpp"
#include "images/image_cache.hpp"
#include "server/export/pdf.hpp"
#include "text/resources.hpp"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s OUTPUT DOCUMENT...\n", argv[0]);
        return 2;
    }
    renderer_core::resources::Resources::init();
    engine::image_lookup::install(&renderer_core::image_cache::image_facts);
    const std::vector<std::filesystem::path> documents(argv + 2, argv + argc);
    const auto written =
        server::pdf_export::write_pages(documents, server::pdf_export::FrameSelection::all_frames, argv[1]);
    if (!written) {
        std::fprintf(stderr, "%s\n", written.error().message().c_str());
        return 1;
    }
    return 0;
}
