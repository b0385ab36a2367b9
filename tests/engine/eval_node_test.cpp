// Scene nodes evaluated from node definitions: groups, shapes, paths, images, z values.

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/scene_print.hpp"
#include "common/temp_dir.hpp"
#include "engine/eval.hpp"
#include "engine/eval_style.hpp"
#include "engine/image_lookup.hpp"
#include "eval_fixture.hpp"
#include "images/image_cache.hpp"

namespace {

using namespace eval_fixture;

using Z = scene::Inheritable<double>;

// The box of the fixture's `box` as the evaluator fills it in: unscaled, unrotated, pivot at the centre,
// z inherited from the scene (0).
scene::NodeBox box_record() {
    scene::NodeBox b;
    // The pivot is half the size, 200 / 2 and 100 / 2, measured from the box's own corner; x and y
    // play no part in it.
    b.x = 10, b.y = 20, b.width = 200, b.height = 100, b.pivot_x = 100, b.pivot_y = 50;
    return b;
}

// Fields not named here keep the defaults of scene::Style, so a test that expects something else
// has to set it on the returned record.
scene::Style style_record(scene::Paint fill, double stroke_width) {
    scene::Style style;
    style.fill_color = std::move(fill);
    style.stroke_width = stroke_width;
    return style;
}

TEST(Nodes, GroupDefaultsCameraAndClip) {
    // Node ids are positions in the definition list, so these groups are 0, 1 and 2, and the last
    // argument puts them in the scene in that order.
    auto built = build(R"({"kind": "group", "layout": {"kind": "center"}, )" + box + R"(},
                          {"kind": "group", "layout": {"kind": "center"}, "clip_w": 1, "alpha": 0.5, )" +
                           box + R"(},
                          {"kind": "group", "layout": {"kind": "center"}, "clip_x": 0.25, "camera_zoom": 3,
                           "camera_x": 5, "scale_x": 2, "rotation": 45, "pivot_y": 0, )" +
                           box + "}",
                       "0, 1, 2");
    // The checks below dereference the result, so a failed build has to end the test here.
    ASSERT_TRUE(built) << built.error().message();
    const auto& plain = std::get<scene::GroupNode>(built->children[0].kind);
    EXPECT_FALSE(plain.clip_enabled);
    EXPECT_EQ(plain.clip_x, 0);
    EXPECT_EQ(plain.clip_y, 0);
    EXPECT_EQ(plain.clip_w, 1);
    EXPECT_EQ(plain.clip_h, 1);
    EXPECT_EQ(plain.alpha, 1);
    // Without camera keys the camera looks at the centre of the group's own box: 200 / 2 = 100 and
    // 100 / 2 = 50.
    EXPECT_EQ(plain.camera, (scene::Camera{.camera_zoom = 1, .camera_x = 100, .camera_y = 50}));
    EXPECT_EQ(plain.node_box, box_record());

    const auto& clipped = std::get<scene::GroupNode>(built->children[1].kind);
    // clip_w is 1 here, the same as its default. Clipping is turned on by the key being present
    // and not by its value.
    EXPECT_TRUE(clipped.clip_enabled);
    EXPECT_EQ(clipped.clip_w, 1);
    EXPECT_EQ(clipped.alpha, 0.5);

    const auto& other = std::get<scene::GroupNode>(built->children[2].kind);
    EXPECT_TRUE(other.clip_enabled);
    EXPECT_EQ(other.clip_x, 0.25);
    // Defaults are filled in key by key: camera_x is given as 5, while camera_y still falls back
    // to the centre.
    EXPECT_EQ(other.camera, (scene::Camera{.camera_zoom = 3, .camera_x = 5, .camera_y = 50}));
    // Starting from the default box shows that the given keys change nothing else; pivot_x, for
    // one, stays 100 although pivot_y is 0.
    scene::NodeBox other_box = box_record();
    other_box.scale_x = 2;
    other_box.rotation = 45;
    other_box.pivot_y = 0;
    EXPECT_EQ(other.node_box, other_box);
}

TEST(Nodes, GroupChildrenVisibility) {
    std::string nodes = R"({"kind": "group", "layout": {"kind": "center"}, "children": [1, 2, 3], )" + box +
                        R"(},
                           {"kind": "rect", "start": 5, )" +
                        box + R"(},
                           {"kind": "ellipse", "end": 5, )" +
                        box + R"(},
                           {"kind": "rect", )" +
                        box + "}";
    struct Case {
        std::uint32_t frame;
        std::vector<std::uint64_t> ids;
    };
    // A node is visible from its start frame up to but not including its end frame. The rect
    // starting at 5 is missing at 4, and the ellipse ending at 5 is gone at 5. Node 3 has no
    // limits and appears in both lists.
    for (const Case& c : {Case{4, {2, 3}}, Case{5, {1, 3}}}) {
        SCOPED_TRACE(c.frame);
        auto built = build(nodes, "0", c.frame);
        ASSERT_TRUE(built) << built.error().message();
        std::vector<std::uint64_t> ids;
        for (const auto& node : std::get<scene::GroupNode>(built->children[0].kind).children)
            ids.push_back(node.id);
        // The children keep their document ids when a sibling is left out, so the ids are not
        // positions in the evaluated list.
        EXPECT_EQ(ids, c.ids);
    }
}

TEST(Nodes, ShapeStyles) {
    // The four shapes cover, in order, the defaults, a dash with only one of its two lengths,
    // every stroke key together, and a gradient fill.
    auto built = build(R"({"kind": "rect", )" + box + R"(},
                          {"kind": "rect", "dash_on": ["auto_w", 77], "radius": 4, )" +
                           box + R"(},
                          {"kind": "ellipse", "dash_on": 3, "dash_off": 2, "dash_offset": 1, "fill": "#00ff00",
                           "stroke": "#0000ff80", "stroke_width": 5, "alpha": 0.25, )" +
                           box + R"(},
                          {"kind": "rect", "fill": ["gradient", [[0, "red"], [1, "blue"]], 90], )" +
                           box + "}",
                       "0, 1, 2, 3");
    ASSERT_TRUE(built) << built.error().message();
    // No fill or stroke colour (transparent), a stroke 1 wide, opaque, solid.
    const scene::Style plain_style = style_record(scene::Color{}, 1);
    // Whole records are compared, so a stray change in any field covered by their equality fails
    // the test, not only one in the fields named here.
    EXPECT_EQ(std::get<scene::RectNode>(built->children[0].kind),
              (scene::RectNode{.node_box = box_record(), .style = plain_style, .radius = 0}));

    // dash_on alone is never evaluated (it would fail).
    EXPECT_EQ(std::get<scene::RectNode>(built->children[1].kind),
              (scene::RectNode{.node_box = box_record(), .style = plain_style, .radius = 4}));

    scene::Style styled = style_record(scene::Color{0, 1, 0, 1}, 5);
    // The last byte of #0000ff80 is 128, and the division is done in float to match the colour's
    // channels exactly.
    styled.stroke_color = {0, 0, 1, 128 / 255.f};
    styled.alpha = 0.25;
    // The dash exists because both dash_on and dash_off are given; the rect above with dash_on
    // alone has none.
    styled.dash = scene::Dash{.on = 3, .off = 2};
    styled.dash_offset = 1;
    EXPECT_EQ(std::get<scene::EllipseNode>(built->children[2].kind),
              (scene::EllipseNode{.node_box = box_record(), .style = styled}));

    const scene::LinearGradient gradient{
        .stops = {{.offset = 0, .color = {1, 0, 0, 1}}, {.offset = 1, .color = {0, 0, 1, 1}}}, .angle = 90};
    EXPECT_EQ(std::get<scene::RectNode>(built->children[3].kind),
              (scene::RectNode{.node_box = box_record(), .style = style_record(gradient, 1), .radius = 0}));
}

TEST(Nodes, Paths) {
    // At frame 10 the move has already ended and the line has not started, yet both are expected
    // in the path: start and end do not apply to path commands.
    std::string commands = R"({"kind": "move", "x": 1, "y": 2, "end": 1},
                              {"kind": "line", "x": ["+", 1, 2], "y": 4, "start": 50},
                              {"kind": "cubic", "x": 5, "y": 6, "c1_x": 7, "c2_y": 8},
                              {"kind": "close"})";
    auto built =
        build(R"({"kind": "path", "children": [1, 2, 3, 4], "crop_end": 0.5, "z": 2, "stroke_width": 3},)" +
                  commands,
              "0", 10);
    ASSERT_TRUE(built) << built.error().message();
    // Control coordinates that are left out become 0, so the cubic has c1_y and c2_x at 0. The x
    // of the line is an expression, 1 + 2 = 3.
    const scene::PathNode expected{
        .style = style_record(scene::Color{}, 3),
        .z_level = Z::set(2),
        .crop_start = 0,
        .crop_end = 0.5,
        .children = {scene::MoveCommand{.id = 1, .x = 1, .y = 2}, scene::LineCommand{.id = 2, .x = 3, .y = 4},
                     scene::CubicCommand{.id = 3, .x = 5, .y = 6, .c1_x = 7, .c1_y = 0, .c2_x = 0, .c2_y = 8},
                     scene::CloseCommand{.id = 4}}};
    EXPECT_EQ(std::get<scene::PathNode>(built->children[0].kind), expected);

    // The rect would not be visible before frame 90, but the build at frame 0 still fails, since
    // the kind of a path's child is checked whatever its lifetime. Images differ: see the hidden
    // rect in the next test.
    auto wrong = build(R"({"kind": "path", "children": [1]}, {"kind": "rect", "start": 90})", "0");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(), "expected path command node, got NodeId(1)");
}

TEST(Nodes, ImagesAndLayers) {
    std::string image = R"({"kind": "image", "file": "missing.png", "children": [1, 2, 3], )" + box + "}";
    // Layer b starts at frame 5 and the build is at frame 0, so it is the one layer that is not
    // visible.
    std::string layers =
        R"({"kind": "layer", "layer_name": "a", "x": 1, "y": 2, "w": 3, "h": 4, "alpha": 0.5, "z": 4},
                            {"kind": "layer", "layer_name": "b", "start": 5, "x": 0, "y": 0, "w": 0, "h": 0},
                            {"kind": "layer", "layer_name": "c", "x": 0, "y": 0, "w": 0, "h": 0})";
    auto built = build(image + "," + layers, "0");
    ASSERT_TRUE(built) << built.error().message();
    const auto& node = std::get<scene::ImageNode>(built->children[0].kind);
    EXPECT_EQ(*node.path, "missing.png");
    EXPECT_TRUE(node.keep_aspect);
    EXPECT_EQ(node.alpha, 1);
    // A layer outside its lifetime is not simply dropped: it leaves the list of layers and its
    // name goes to hidden_layers.
    ASSERT_EQ(node.layers.size(), 2u);
    EXPECT_EQ(node.layers[0].id, 1u);
    EXPECT_EQ(*node.layers[0].layer_name, "a");
    EXPECT_EQ(node.layers[0].alpha, 0.5);
    // A layer carries its z twice, here and in its node box, and both have to agree.
    EXPECT_EQ(node.layers[0].z_level, Z::set(4));
    // Pivot at the centre, as for any box.
    scene::NodeBox layer_box;
    layer_box.x = 1, layer_box.y = 2, layer_box.width = 3, layer_box.height = 4;
    layer_box.z_level = Z::set(4);
    layer_box.pivot_x = 1.5, layer_box.pivot_y = 2;
    EXPECT_EQ(node.layers[0].node_box, layer_box);
    EXPECT_EQ(*node.layers[1].layer_name, "c");
    // Layer c has no z key, so its z is marked as inherited rather than set.
    EXPECT_FALSE(node.layers[1].z_level.is_set());
    ASSERT_EQ(node.hidden_layers.size(), 1u);
    EXPECT_EQ(*node.hidden_layers[0], "b");
    // For this file the list of labels is present but empty. The pointer is checked first because
    // the next line dereferences it.
    ASSERT_TRUE(node.all_svg_layers);
    EXPECT_TRUE(node.all_svg_layers->empty());

    auto defaults = build(R"({"kind": "image", "keep_aspect": false, )" + box + "}", "0");
    ASSERT_TRUE(defaults) << defaults.error().message();
    const auto& plain = std::get<scene::ImageNode>(defaults->children[0].kind);
    // An image without a file key still gets a text to point to and not a null pointer.
    ASSERT_TRUE(plain.path);
    EXPECT_EQ(*plain.path, "");
    EXPECT_FALSE(plain.keep_aspect);

    // The string stops inside the last rect's object; the closing brace is added in the call
    // below.
    std::string with_rect = R"({"kind": "image", "children": [1, 2, 3, 4, 5], )" + box + R"(},
        {"kind": "layer", "layer_name": "a", "x": 0, "y": 0, "w": 0, "h": 0}, {"kind": "close"},
        {"kind": "close"}, {"kind": "close"}, {"kind": "rect", )" +
                            box;
    auto visible_rect = build(with_rect + "}", "0");
    ASSERT_FALSE(visible_rect);
    // Children are checked in order, so the close command with id 2 is reported and not the rect
    // with id 5.
    EXPECT_EQ(visible_rect.error().message(), "expected layer node, got NodeId(2)");
    // An end of 0 means the rect is already over at frame 0. Being invisible, it is skipped before
    // its kind matters, so there is no error, and having no layer name it is not listed among the
    // hidden layers either.
    auto hidden_rect = build(R"({"kind": "image", "children": [1, 2], )" + box + R"(},
        {"kind": "layer", "layer_name": "a", "x": 0, "y": 0, "w": 0, "h": 0}, {"kind": "rect", "end": 0})",
                             "0");
    ASSERT_TRUE(hidden_rect) << hidden_rect.error().message();
    EXPECT_TRUE(std::get<scene::ImageNode>(hidden_rect->children[0].kind).hidden_layers.empty());
}

TEST(Nodes, ZValuesInherit) {
    // Ids by position: group 0 with z 5 holds group 1, which holds rect 2 and path 3; path 3 owns
    // move 4. Rect 5 stands outside the groups as a second root.
    std::string nodes = R"({"kind": "group", "layout": {"kind": "center"}, "z": 5, "children": [1], )" + box +
                        R"(},
                           {"kind": "group", "layout": {"kind": "center"}, "children": [2, 3], )" +
                        box + R"(},
                           {"kind": "rect", )" +
                        box + R"(},
                           {"kind": "path", "z": -1, "children": [4]},
                           {"kind": "move", "x": 0, "y": 0},
                           {"kind": "rect", )" +
                        box + "}";
    auto built = build(nodes, "0, 5");
    ASSERT_TRUE(built) << built.error().message();
    const auto& top = built->children[0];
    const auto& inner = child(top, 0);
    const auto& rect = std::get<scene::RectNode>(child(inner, 0).kind);
    const auto& path = std::get<scene::PathNode>(child(inner, 1).kind);
    EXPECT_TRUE(std::get<scene::GroupNode>(top.kind).node_box.z_level.is_set());
    // The inner group has no z, so it takes 5 from its parent and hands it on to its rect. The
    // value is resolved, but it stays marked as inherited.
    EXPECT_EQ(std::get<scene::GroupNode>(inner.kind).node_box.z_level, Z::inherited(5));
    EXPECT_EQ(rect.node_box.z_level, Z::inherited(5));
    EXPECT_EQ(path.z_level, Z::set(-1));
    // Rect 5 has no group above it, so it gets the scene's 0.
    EXPECT_EQ(std::get<scene::RectNode>(built->children[1].kind).node_box.z_level, Z::inherited(0));

    // Commands and text parts have no z of their own.
    const AnimationDef def = load(scene_json(nodes + R"(, {"kind": "tspan", "z": 9})", "0"));
    // The context is built on a scene inside def, so def is a named local that lives through both
    // calls.
    EvalCtx ctx(def.scenes[0], 0);
    // Move 4 reports the -1 of the path that owns it, as an inherited value.
    auto command_z = engine::eval::eval_z(ctx, def.scenes[0].nodes.at(NodeId{4}));
    ASSERT_TRUE(command_z);
    EXPECT_EQ(command_z->value, -1);
    EXPECT_FALSE(command_z->is_set());
    // The tspan comes sixth after node 0, so its id is 6. Its own z of 9 is ignored, and as no
    // node lists it as a child, it falls back to the scene's 0.
    auto span_z = engine::eval::eval_z(ctx, def.scenes[0].nodes.at(NodeId{6}));
    ASSERT_TRUE(span_z);
    EXPECT_EQ(span_z->value, 0);
    EXPECT_FALSE(span_z->is_set());
}

TEST(Nodes, ImageLayerLabelsComeFromTheImageCache) {
    // This has to come before the build, because labels are looked up while the image node is
    // evaluated.
    engine::image_lookup::install(&renderer_core::image_cache::image_facts);
    // The optional lets the test delete the directory halfway through with reset, instead of at
    // the end of the scope.
    std::optional<test_common::TempDir> dir(std::in_place, "eval");
    std::string svg = dir->file("layers.svg");
    // The stream is a temporary, so it is closed and its content written out at the end of this
    // statement, before the build needs the file.
    std::ofstream(svg)
        << R"(<svg xmlns="http://www.w3.org/2000/svg" xmlns:inkscape="http://www.inkscape.org/namespaces/inkscape"
        width="30" height="10"><g inkscape:label="one"><rect width="10" height="10"/></g>
        <g inkscape:label="two"><rect x="10" width="10" height="10"/></g></svg>)";
    // The file name is itself a track. At frame 1 its second key applies, so the lookup has to use
    // the evaluated path and not the first one in the document.
    auto built =
        build(R"({"kind": "image", "file": {"k": [[0, "nowhere.png"], [1, ")" + svg + R"("]]}, )" + box + "}",
              "0", 1);
    dir.reset(); // from here on, only the image cache knows the file
    ASSERT_TRUE(built) << built.error().message();
    const auto& image = std::get<scene::ImageNode>(built->children[0].kind);
    EXPECT_EQ(*image.path, svg);
    ASSERT_TRUE(image.all_svg_layers);
    EXPECT_EQ(*image.all_svg_layers, (std::vector<std::string>{"one", "two"}));
    // Shared with the cache, not copied.
    EXPECT_EQ(image.all_svg_layers, renderer_core::image_cache::load_image(svg)->labels);
}

} // namespace
