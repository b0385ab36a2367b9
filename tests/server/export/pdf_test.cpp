/*
 * Checks PDF export in three layers: which frames of a document become pages, how the request body
 * is read, and whole exports whose result is measured by page count. Page choice depends only on a
 * loaded document and a selection, so it is tested without building anything. The whole exports
 * build the scripts of a sequence, and the pages of all its documents end up in one file. The
 * failure table tells requests refused with status 400 from failures of the work itself, status
 * 500.
 */
#include "server/export/pdf.hpp"

#include "engine/animdef.hpp"
#include "server/jobs/process.hpp"
#include "text/resources.hpp"

#include "export_fixture.hpp"

namespace {

using namespace export_test;
using namespace server::pdf_export;
using Frames = std::vector<std::uint32_t>;

// Pages of the PDF per pdfinfo, or -1.
int pdf_pages(const fs::path& pdf) {
    auto info = server::jobs::run({.program = "pdfinfo", .args = {pdf.string()}}, {.capture_stdout = true});
    // A pdfinfo that cannot start and one that fails on the file both give -1, a count that no
    // case expects.
    if (!info || !info->status.success())
        return -1;
    // Skips the six characters of "Pages:"; stoi then passes over the padding before the number
    // and stops at the line's end.
    const auto at = info->stdout_bytes.find("Pages:");
    return at == std::string::npos ? -1 : std::stoi(info->stdout_bytes.substr(at + 6));
}

TEST(PdfPageFrames, CueAndKeyFramesMoveByTheSceneStart) {
    struct Case {
        std::string name;
        std::string doc;
        Frames cues, cues_and_keys, all;
    };
    // Scene b starts at frame 100, the length of scene a, so its cues 20, 0, 20 become 120, 100,
    // 120 and come out sorted without the repeat. Key frames are the scene starts 0 and 100 and
    // the rect edges 30, 40 and 100 + 20 = 120.
    const std::string two_scenes =
        R"({"scenes": [)"
        R"({"name": "a", "width": 40, "height": 30, "background": "white", "frames": 100, "cues": [10],)"
        R"( "nodes": [{"kind": "rect", "start": 30, "end": 40}], "children": [0]},)"
        R"({"name": "b", "width": 40, "height": 30, "background": "white", "frames": 50, "cues": [20, 0, 20],)"
        R"( "nodes": [{"kind": "rect", "start": 20}], "children": [0]}]})";
    // Parentheses matter: braces would make a vector holding the single value 150.
    Frames first_150(150);
    for (std::uint32_t i = 0; i < 150; ++i)
        first_150[i] = i;
    // Without cues the cue selection is empty, with no fallback to a first frame. The second
    // document's key frames 0 and 3 are its scene starts.
    const std::vector<Case> cases = {
        {"two scenes", two_scenes, {10, 100, 120}, {0, 10, 30, 40, 100, 120}, first_150},
        {"no cues", document({3, 2}), {}, {0, 3}, {0, 1, 2, 3, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto def = engine::animdef::AnimationDef::from_json(c.doc);
        ASSERT_TRUE(def) << def.error().message();
        EXPECT_EQ(page_frames(*def, FrameSelection::cue_frames), c.cues);
        EXPECT_EQ(page_frames(*def, FrameSelection::cue_plus_key_frames), c.cues_and_keys);
        EXPECT_EQ(page_frames(*def, FrameSelection::all_frames), c.all);
    }
}

TEST(PdfParamsBody, AllKeysRequiredAndSelectionChecked) {
    {
        // An unknown key is ignored, and the reader accepts fps 0; the export later builds at 1
        // instead.
        support::json::Reader reader(
            R"({"seq_path": "s.pwsq", "filename": "t", "fps": 0, "frame_selection": "cue_plus_key_frames", "x": 1})");
        auto params = read_export_pdf_params(reader);
        ASSERT_TRUE(params) << params.error().message();
        EXPECT_EQ(params->frame_selection, FrameSelection::cue_plus_key_frames);
        EXPECT_EQ(params->seq_path, "s.pwsq");
    }
    struct Case {
        std::string body, error_start;
    };
    // The last body lacks three keys as well, yet the duplicate is reported, because it is met
    // before the end of the object, where absent keys are noticed.
    const std::vector<Case> cases = {
        {R"({"seq_path": "s", "filename": "t", "frame_selection": "all_frames"})", "missing field `fps`"},
        {R"({"seq_path": "s", "filename": "t", "fps": 1, "frame_selection": "cue"})",
         "unknown variant `cue`"},
        {R"({"seq_path": "s", "filename": "t", "fps": 1, "frame_selection": 2})", "expected value"},
        {R"({"seq_path": "s", "seq_path": "s"})", "duplicate field `seq_path`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        support::json::Reader reader(c.body);
        auto params = read_export_pdf_params(reader);
        ASSERT_FALSE(params);
        EXPECT_TRUE(params.error().message().starts_with(c.error_start)) << params.error().message();
    }
}

class PdfExportTest : public ExportProject {
protected:
    // Runs once before the suite's first test, so the exports here find the renderer's resources
    // already initialised.
    static void SetUpTestSuite() { renderer_core::resources::Resources::init(); }

    server::package::ExportReply run(const ExportPdfParams& params) {
        return run_task(export_pdf(tasks(), export_state(), params));
    }
};

TEST_F(PdfExportTest, PageCountsPerSelection) {
    // The rect in scene a has a start but no end, so it adds only frame 30.
    const std::string cued =
        R"({"scenes": [)"
        R"({"name": "a", "width": 40, "height": 30, "background": "white", "frames": 100, "cues": [10],)"
        R"( "nodes": [{"kind": "rect", "start": 30}], "children": [0]},)"
        R"({"name": "b", "width": 40, "height": 30, "background": "white", "frames": 50, "cues": [0, 20],)"
        R"( "nodes": [{"kind": "rect"}], "children": [0]}]})";
    write_scene("cued.pwpy", cued);
    write_scene("plain30.pwpy", document({30}));
    write_scene("plain45.pwpy", document({20, 25}));
    write_sequence("sequences/talk.pwsq", R"(["cued.pwpy", 7, "plain30.pwpy", "plain45.pwpy"])");
    struct Case {
        FrameSelection selection;
        int pages;
    };
    const std::vector<Case> cases = {
        {FrameSelection::cue_frames, 3},          // 10, 100, 120; the plain documents have no cues
        {FrameSelection::cue_plus_key_frames, 8}, // 0, 10, 30, 100, 120 + 0 + 0, 20
        {FrameSelection::all_frames, 150 + 30 + 45},
    };
    // Each run writes the same exports/talk.pdf, so a correct count also shows that the file of
    // the run before, 3 pages and then 8, was replaced.
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.selection));
        const auto reply = run({"sequences/talk.pwsq", " talk ", 0, c.selection});
        EXPECT_EQ(reply.status, 200u);
        EXPECT_EQ(reply.result.to_json(), R"({"success":true,"path":"exports/talk.pdf"})");
        EXPECT_EQ(pdf_pages(project_ / "exports/talk.pdf"), c.pages);
        EXPECT_TRUE(job_dirs().empty());
    }
    EXPECT_TRUE(builds_log().starts_with("cued.pwpy 1 \nplain30.pwpy 1 \nplain45.pwpy 1 \n"));
}

TEST_F(PdfExportTest, Failures) {
    write_scene("good.pwpy", document({3}));
    // To the build this is only text, so it succeeds; the cut-off JSON is found when the document
    // is loaded.
    write_scene("broken.pwpy", R"({"scenes": [)");
    write_file(project_ / "fails.pwpy", "echo 'no such module' >&2; exit 1\n");
    write_sequence("fail.pwsq", R"(["good.pwpy", "fails.pwpy", "good.pwpy"])");
    write_sequence("broken.pwsq", R"(["good.pwpy", "broken.pwpy"])");
    write_sequence("good.pwsq", R"(["good.pwpy"])");
    write_sequence("empty.pwsq", "[]");
    struct Case {
        std::string name;
        ExportPdfParams params;
        unsigned status;
        std::string error_start;
        std::string setup = {};
    };
    const std::vector<Case> cases = {
        {"bad name", {"good.pwsq", "a..b", 1, FrameSelection::all_frames}, 400, "Invalid filename"},
        {"empty sequence",
         {"empty.pwsq", "t", 1, FrameSelection::all_frames},
         400,
         "Sequence has no scene files"},
        {"sequence outside",
         {"../good.pwsq", "t", 1, FrameSelection::all_frames},
         400,
         "Failed to read sequence: "},
        {"build fails",
         {"fail.pwsq", "t", 1, FrameSelection::all_frames},
         500,
         "Failed to process 'fails.pwpy': python3 exited with code Some(1): no such module"},
        {"document does not load",
         {"broken.pwsq", "t", 1, FrameSelection::all_frames},
         500,
         "Failed to create PDF: "},
        {"exports is a file",
         {"good.pwsq", "t", 1, FrameSelection::all_frames},
         500,
         "Failed to create exports dir: ",
         "exports"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // This must come before the set-up file is written, which in one case takes the name
        // exports itself.
        fs::remove_all(project_ / "exports");
        if (!c.setup.empty())
            write_file(project_ / c.setup, "");
        fs::remove(project_ / "builds.log");
        const auto reply = run(c.params);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_FALSE(reply.result.success);
        EXPECT_FALSE(reply.result.path);
        EXPECT_TRUE(reply.result.error.value_or("").starts_with(c.error_start))
            << reply.result.error.value_or("");
        EXPECT_TRUE(job_dirs().empty());
        // When exports is a plain file, looking up a path through it reports not found rather than
        // throwing.
        EXPECT_FALSE(fs::exists(project_ / "exports/t.pdf"));
        if (!c.setup.empty())
            fs::remove(project_ / c.setup);
        // Nothing is built for a refused request, and nothing after the first failed build.
        if (c.status == 400) {
            EXPECT_FALSE(fs::exists(project_ / "builds.log"));
        }
        if (c.name == "build fails") {
            EXPECT_EQ(builds_log(), "good.pwpy 1 \nfails.pwpy 1 \n");
        }
    }
}

} // namespace
