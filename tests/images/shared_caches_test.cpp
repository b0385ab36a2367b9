/*
 * Checks what a render job's scope does to the image cache when it opens and to the text line
 * cache when it closes. Each case loads an image before, during and after a job and compares the
 * pointers, while the job overfills the line cache. The caches outlive the cases, so every job has
 * to store lines that earlier ones did not.
 */
#include "images/shared_caches.hpp"

#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "common/image_fixtures.hpp"
#include "common/image_test.hpp"
#include "images/image_cache.hpp"
#include "text/glyph_cache.hpp"

namespace {

namespace ic = renderer_core::image_cache;
namespace gc = renderer_core::glyph_cache;
using renderer_core::shared_caches::RenderJobScope;

class RenderJobScopeTest : public test_common::ImageTest {};

// Puts count empty lines into the cache under the texts "job line first" onwards; ranges that do
// not overlap give distinct keys.
void store_lines(int first, int count) {
    for (int n = first; n < first + count; ++n) {
        gc::LineKey key;
        key.spans = {gc::SpanKey{std::make_shared<const std::string>("job line " + std::to_string(n)),
                                 std::make_shared<const std::string>("sans-serif"), 16, 400, false}};
        gc::cache_store(std::move(key), std::make_shared<gc::CachedLine>());
    }
}

// The images are read again as a job starts unless they are kept, and stay cached after it ends; the line
// cache is pruned however the job ends.
TEST_F(RenderJobScopeTest, ImagesOnEntryLinesOnEveryExit) {
    const std::string path = dir.file("dot.png");
    test_common::write_file(path, test_common::make_png({1, 1, 8, PNG_COLOR_TYPE_RGBA, {10, 20, 30, 255}}));
    struct Case {
        const char* name;
        RenderJobScope::Images images;
        bool throws;
    };
    const Case cases[] = {
        {"read again, ends normally", RenderJobScope::Images::reread, false},
        {"read again, ends by an exception", RenderJobScope::Images::reread, true},
        {"kept, ends normally", RenderJobScope::Images::kept, false},
        {"kept, ends by an exception", RenderJobScope::Images::kept, true},
    };
    int next_line = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Held until the end of the case, so a newly read image cannot land at the same address
        // and pass for the old one.
        const auto before = ic::load_image(path);
        ASSERT_NE(before, nullptr);
        std::shared_ptr<const ic::CachedImage> during;
        bool thrown = false;
        try {
            // Declared inside the try block, so that unwinding destroys the scope before the
            // handler runs.
            const RenderJobScope job(c.images);
            during = ic::load_image(path);
            // 3000 lines are more than the 2048 expected afterwards, so the size check depends on
            // pruning.
            store_lines(next_line, 3000);
            next_line += 3000;
            if (c.throws)
                throw std::runtime_error("the job failed");
        } catch (const std::runtime_error&) {
            thrown = true;
        }
        EXPECT_EQ(thrown, c.throws);
        ASSERT_NE(during, nullptr);
        EXPECT_EQ(during != before, c.images == RenderJobScope::Images::reread);
        EXPECT_EQ(ic::load_image(path), during) << "the job's images stay cached after it";
        EXPECT_EQ(gc::text_cache_size(), 2048u);
    }
}

} // namespace
