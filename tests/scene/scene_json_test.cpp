/*
 * Checks the exact JSON text written for a scene: the order of keys, the form of numbers and
 * colours, and which keys are left out. Scenes built in memory pass through write, which runs both
 * serializers and requires the same bytes from them; write_node then strips the scene's own keys
 * so that a test can look at one node. The golden scene covers the kinds of node together, and the
 * later tests take up the edge cases. Comparisons are on text, so a reordered key fails even
 * though the JSON would mean the same.
 */
#include "scene/scene.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

using namespace renderer_core::scene;

namespace {

const Color red{1, 0, 0, 1};
const Color blue_half{0, 0, 1, 0.5f};

// Deduces T from the argument, which is why a plain set(2.0) will do; where the field's type
// differs from the argument's, it has to be named, as in set<Paint>(red).
template <class T> Inheritable<T> set(T value) {
    return Inheritable<T>::set(std::move(value));
}

// Both forms are compared here, so a test that goes through write covers the byte vector as well
// as the string. The expectations are not fatal, and the text is returned even after a mismatch.
std::string write(const Scene& scene) {
    std::string buffer;
    EXPECT_TRUE(scene.serialize(buffer).has_value());
    std::vector<std::uint8_t> bytes;
    scene.serialize_to_vec(bytes);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), buffer);
    return buffer;
}

// The JSON of an otherwise empty scene holding only `node`.
std::string write_node(Node node) {
    Scene scene;
    scene.children.push_back(std::move(node));
    std::string text = write(scene);
    // The defaults of an empty Scene, up to the opening bracket of its children. The text must
    // start with exactly this, since its length decides where the node begins; the 2 taken off the
    // end is the closing "]}".
    const std::string_view head = R"({"width":0.0,"height":0.0,"fill_color":"#00000000","camera_zoom":1.0,)"
                                  R"("camera_x":0.0,"camera_y":0.0,"children":[)";
    EXPECT_TRUE(text.starts_with(head) && text.ends_with("]}")) << text;
    return text.substr(head.size(), text.size() - head.size() - 2);
}

// The box keys of a node whose box was left alone. z_level is missing because an inherited level
// is not written; the golden group, which sets its own, has the key between height and scale_x.
constexpr std::string_view default_box = R"("x":0.0,"y":0.0,"width":0.0,"height":0.0,"scale_x":1.0,)"
                                         R"("scale_y":1.0,"rotation":0.0,"pivot_x":0.0,"pivot_y":0.0)";

// Fills in most optional fields at least once, with values that differ where a mix-up of
// neighbours would otherwise go unnoticed. A change here needs the same change in the expected
// text of GoldenSceneInBothForms.
Scene golden_scene() {
    Scene scene;
    scene.width = 1920;
    scene.height = 1080;
    scene.fill_color = {1, 1, 1, 1};
    scene.camera = {1, 960, 540};

    GroupNode group;
    group.node_box = {10, 20, 100, 50, set(2.0), 1, 1, 90, 50, 25};
    group.alpha = 0.5;
    group.clip_enabled = true;
    group.camera = {2, 50, 25};
    RectNode rect;
    rect.style = {red, blue_half, 2, 1, Dash{5, 3}, 1};
    rect.radius = 4;
    // push_back copies the node, so it has to be complete by now: a later change to rect would not
    // reach the scene. The same order holds for the lines, spans and layers below.
    group.children.push_back({2, rect});
    scene.children.push_back({1, group});

    EllipseNode ellipse;
    ellipse.style.fill_color = LinearGradient{{{0, red}, {1, blue_half}}, 45};
    scene.children.push_back({3, ellipse});

    PathNode path;
    path.z_level = set(3.0);
    path.crop_end = 0.5;
    // A cubic takes its id, its end point and then its two control offsets, so 20, 0 is the end
    // and 1, 2, 3, 4 become c1 and c2. The offsets are written as they stand, still relative.
    path.children = {MoveCommand{5, 0, 0}, LineCommand{6, 10, 0}, CubicCommand{7, 20, 0, 1, 2, 3, 4},
                     CloseCommand{8}};
    scene.children.push_back({4, path});

    TextNode text{};
    text.keep_aspect = true;
    text.wrap = 300;
    text.text_align = TextAlign::Center;
    // The arguments follow the order of the keys in the JSON: fill, stroke, stroke width, alpha,
    // family, size, weight, italic, underline and strike. Since all are set, all are written, even
    // those that are zero or false.
    text.text_style = TextStyle{
        set<Paint>(red), set(blue_half), set(0.0),   set(1.0), set(make_shared_string("sans-serif")),
        set(24.0),       set(400.0),     set(false), set(0.0), set(0.0)};
    text.sh_language = make_shared_string("rust");
    TextNodeUncommon uncommon;
    uncommon.reveal = 0.5;
    uncommon.decoration.underline_color = Paint(red);
    uncommon.decoration.strike_width = 2;
    text.uncommon = uncommon;
    TextLine line;
    line.id = 10;
    line.text_style.font_size = set(30.0);
    // Inherited values are left out whatever they hold, so the line's JSON has no italic key
    // although the value is true.
    line.text_style.italic = Inheritable<bool>::inherited(true);
    line.text_align = TextAlign::Right;
    line.decoration.underline_width = 1;
    TextSpan quoted;
    quoted.id = 11;
    // The quotes and the line break must come out escaped. The expected text is a raw string, so
    // its \n is a backslash and an n, not a line break.
    quoted.text = make_shared_string("a \"quoted\"\n line");
    quoted.text_style.italic = set(true);
    quoted.override_offset = RunOffset{1.5f, -2};
    quoted.override_transform = AffineTransform{1, 0, 0.1f, 1, 0.1f, 3};
    quoted.decoration.strike_color = Paint(LinearGradient{{{0.5, red}}, 0});
    TextSpan plain;
    plain.id = 12;
    plain.text = make_shared_string("plain");
    line.children = {quoted, plain};
    // A line may hold further lines beside its spans. This one is empty and is still written, with
    // an empty children array.
    TextLine nested;
    nested.id = 13;
    line.children.push_back(nested);
    text.children.push_back(line);
    scene.children.push_back({9, text});

    ImageNode image;
    image.path = make_shared_string("img/a.svg");
    ImageLayer layer;
    layer.id = 15;
    layer.layer_name = make_shared_string("Layer 1");
    layer.node_box.z_level = set(5.0);
    layer.alpha = 0.25;
    layer.z_level = set(5.0);
    image.layers.push_back(layer);
    image.hidden_layers.push_back(make_shared_string("Layer 2"));
    image.all_svg_layers =
        std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"Layer 1", "Layer 2"});
    scene.children.push_back({14, image});
    return scene;
}

} // namespace

TEST(SceneJson, GoldenSceneInBothForms) {
    // default_box is a string_view, which operator+ does not join to a literal, hence the
    // std::string around it. An opaque colour has six digits, and other colours add two for alpha:
    // 0.5 · 255 = 127.5 rounds to 128, which is 80 in hexadecimal.
    const std::string expected =
        R"({"width":1920.0,"height":1080.0,"fill_color":"#ffffff","camera_zoom":1.0,"camera_x":960.0,)"
        R"("camera_y":540.0,"children":[)"
        // group
        R"({"id":1,"kind":"group","x":10.0,"y":20.0,"width":100.0,"height":50.0,"z_level":2.0,"scale_x":1.0,)"
        R"("scale_y":1.0,"rotation":90.0,"pivot_x":50.0,"pivot_y":25.0,"alpha":0.5,"clip_x":0.0,"clip_y":0.0,)"
        R"("clip_w":1.0,"clip_h":1.0,"clip_enabled":true,"camera_zoom":2.0,"camera_x":50.0,"camera_y":25.0,)"
        R"("children":[)"
        R"({"id":2,"kind":"rect",)" +
        std::string(default_box) +
        R"(,"fill_color":"#ff0000","stroke_color":"#0000ff80","stroke_width":2.0,"alpha":1.0,)"
        R"("dash":[5.0,3.0],"dash_offset":1.0,"radius":4.0}]},)"
        // ellipse
        R"({"id":3,"kind":"ellipse",)" +
        std::string(default_box) +
        R"(,"fill_color":{"stops":[[0.0,"#ff0000"],[1.0,"#0000ff80"]],"angle":45.0},)"
        R"("stroke_color":"#00000000","stroke_width":0.0,"alpha":1.0,"dash_offset":0.0},)"
        // path
        R"({"id":4,"kind":"path","fill_color":"#00000000","stroke_color":"#00000000","stroke_width":0.0,)"
        R"("alpha":1.0,"dash_offset":0.0,"z_level":3.0,"crop_start":0.0,"crop_end":0.5,"children":[)"
        R"({"kind":"move","id":5,"x":0.0,"y":0.0},{"kind":"line","id":6,"x":10.0,"y":0.0},)"
        R"({"kind":"cubic","id":7,"x":20.0,"y":0.0,"c1_x":1.0,"c1_y":2.0,"c2_x":3.0,"c2_y":4.0},)"
        R"({"kind":"close","id":8}]},)"
        // text
        R"({"id":9,"kind":"text",)" +
        std::string(default_box) +
        R"(,"keep_aspect":true,"wrap":300.0,"text_align":"center",)"
        R"("fill_color":"#ff0000","stroke_color":"#0000ff80","stroke_width":0.0,"alpha":1.0,)"
        R"("font_family":"sans-serif","font_size":24.0,"font_weight":400.0,"italic":false,"underline":0.0,)"
        R"("strike":0.0,"sh_language":"rust","reveal":0.5,"underline_color":"#ff0000","strike_width":2.0,)"
        R"("children":[{"kind":"tline","id":10,"font_size":30.0,"text_align":"right","underline_width":1.0,)"
        R"("children":[{"kind":"tspan","id":11,"text":"a \"quoted\"\n line","italic":true,)"
        R"("override_offset":[1.5,-2.0],"override_transform":{"a":1.0,"b":0.0,"c":0.1,"d":1.0,"e":0.1,"f":3.0},)"
        R"("strike_color":{"stops":[[0.5,"#ff0000"]],"angle":0.0}},)"
        R"({"kind":"tspan","id":12,"text":"plain"},)"
        R"({"kind":"tline","id":13,"children":[]}]}]},)"
        // image
        R"({"id":14,"kind":"image",)" +
        std::string(default_box) +
        R"(,"alpha":1.0,"path":"img/a.svg","keep_aspect":false,"layers":[{"id":15,"layer_name":"Layer 1",)"
        R"("x":0.0,"y":0.0,"width":0.0,"height":0.0,"z_level":5.0,"scale_x":1.0,"scale_y":1.0,"rotation":0.0,)"
        R"("pivot_x":0.0,"pivot_y":0.0,"alpha":0.25,"z_level":5.0}],"hidden_layers":["Layer 2"],)"
        R"("all_svg_layers":["Layer 1","Layer 2"]}]})";
    EXPECT_EQ(write(golden_scene()), expected);
}

TEST(SceneJson, AppendsToExistingOutput) {
    // Both serializers add to what the buffer holds and must not clear it. The bracket put in
    // first has to survive in the string and in the vector.
    std::string buffer = "[";
    ASSERT_TRUE(Scene{}.serialize(buffer).has_value());
    std::vector<std::uint8_t> bytes = {'['};
    Scene{}.serialize_to_vec(bytes);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), buffer);
    EXPECT_EQ(buffer,
              R"([{"width":0.0,"height":0.0,"fill_color":"#00000000","camera_zoom":1.0,"camera_x":0.0,)"
              R"("camera_y":0.0,"children":[]})");
}

TEST(SceneJson, Numbers) {
    struct Case {
        const char* name;
        double width;
        double rotation;
        std::uint64_t id;
        std::string_view expected; // the node's id, width and rotation
    };
    const double inf = std::numeric_limits<double>::infinity();
    // A whole number keeps a .0, and NaN and infinity become null, as JSON has no form for them.
    // Fixed notation still holds at 1e15 and 1.5e-5, while 1e16 and 1.5e-7 take an exponent, with
    // a plus sign if it is positive. Ids are written as integers, so the largest 64-bit value
    // keeps all its digits, which a double could not hold. Negative zero keeps its sign.
    const Case cases[] = {
        {"whole numbers", 7, 90, 7, R"("id":7 "width":7.0 "rotation":90.0)"},
        {"non-finite", inf, std::nan(""), 0, R"("id":0 "width":null "rotation":null)"},
        {"large id", 1e15, 1e16, 18446744073709551615u,
         R"("id":18446744073709551615 "width":1000000000000000.0 "rotation":1e+16)"},
        {"small", 1.5e-5, -1.5e-7, 1, R"("id":1 "width":0.000015 "rotation":-1.5e-7)"},
        {"shortest digits", 0.1 + 0.2, -0.0, 2, R"("id":2 "width":0.30000000000000004 "rotation":-0.0)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RectNode rect;
        rect.node_box.width = c.width;
        rect.node_box.rotation = c.rotation;
        std::string text = write_node({c.id, rect});
        // Cuts from the key to the next comma or brace, which is enough for plain numbers but not
        // for arrays. The quotes in the key matter: without them, width would also match inside
        // stroke_width.
        auto pick = [&](std::string_view key) {
            auto start = text.find(key);
            auto end = text.find_first_of(",}", start);
            return text.substr(start, end - start);
        };
        EXPECT_EQ(pick("\"id\"") + " " + pick("\"width\"") + " " + pick("\"rotation\""), c.expected);
    }

    // f32 fields use the 32-bit float's own shortest form and fixed range.
    struct Case32 {
        float x, y;
        std::string_view expected;
    };
    // Widened to double first, 0.1f would print as 0.10000000149011612. The switch to an exponent
    // also comes sooner than for doubles: 1e13f already has one, while a double of 1e15 is still
    // written out.
    const Case32 cases32[] = {
        {0.1f, 1e-6f, "[0.1,0.000001]"},
        {1e12f, 1e13f, "[1000000000000.0,1e+13]"},
        {NAN, -INFINITY, "[null,null]"},
        {16777216.0f, -3.4028235e38f, "[16777216.0,-3.4028235e+38]"},
    };
    for (const auto& c : cases32) {
        SCOPED_TRACE(c.expected);
        TextSpan span;
        span.text = make_shared_string("");
        span.override_offset = RunOffset{c.x, c.y};
        TextNode text;
        text.children.push_back(span);
        std::string json = write_node({0, text});
        // 18 is the length of the quoted key with its colon, so start is at the opening bracket.
        // The cut runs up to and including the closing one.
        auto start = json.find("\"override_offset\":") + 18;
        EXPECT_EQ(json.substr(start, json.find(']', start) + 1 - start), c.expected);
    }
}

TEST(SceneJson, Colours) {
    struct Case {
        Color color;
        std::string_view expected;
    };
    // Channels are clamped to 0 to 1, and NaN counts as 0. Alpha is dropped when it rounds to
    // full, not just when it is 1: 0.999 · 255 = 254.7 becomes 255, so only six digits remain. An
    // alpha of 0 is kept as 00. In the last case 0.0627451 · 255 = 16, which is 10 in hexadecimal.
    const Case cases[] = {
        {{1.2f, -0.1f, NAN, 1}, R"("#ff0000")"},
        {{1, 0, 0, 0.5f}, R"("#ff000080")"},
        {{1, 0, 0, 0.999f}, R"("#ff0000")"},
        {{0.0627451f, 0.6705883f, 0.8039216f, 0}, R"("#10abcd00")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        Scene scene;
        scene.fill_color = c.color;
        std::string text = write(scene);
        EXPECT_NE(text.find(std::string("\"fill_color\":") + std::string(c.expected) + ","),
                  std::string::npos)
            << text;
    }
}

TEST(SceneJson, OmittedKeys) {
    // Builds a default text node with id 1 and lets edit change it before it moves into the Node.
    // edit runs at once, so the cases may capture reveal by reference.
    auto text_node = [](auto&& edit) {
        TextNode text;
        edit(text);
        return Node{1, std::move(text)};
    };
    auto reveal = [](double value) {
        TextNodeUncommon uncommon;
        uncommon.reveal = value;
        return uncommon;
    };
    const std::string box(default_box);
    struct Case {
        const char* name;
        Node node;
        std::string expected;
    };
    // reveal is left out when it is 1 or more; NaN is not, so it is written, as null. A text node
    // states its alignment even at the default, while a line does so only when it has its own.
    // Empty lists are not left out: an image without layers still has its three empty arrays. The
    // path has no z_level because its level is inherited, and it has no box keys at all.
    const Case cases[] = {
        {"text node: align always, inherited style, absent options and box left out",
         text_node([](TextNode& t) {
             t.text_style->font_size = Inheritable<double>::inherited(12);
             t.text_style->fill_color = Inheritable<Paint>::inherited(red);
         }),
         R"({"id":1,"kind":"text",)" + box + R"(,"keep_aspect":false,"text_align":"left","children":[]})"},
        {"uncommon box at its defaults", text_node([&](TextNode& t) { t.uncommon = reveal(1); }),
         R"({"id":1,"kind":"text",)" + box + R"(,"keep_aspect":false,"text_align":"left","children":[]})"},
        {"reveal over 1", text_node([&](TextNode& t) { t.uncommon = reveal(1.5); }),
         R"({"id":1,"kind":"text",)" + box + R"(,"keep_aspect":false,"text_align":"left","children":[]})"},
        {"reveal 0.5", text_node([&](TextNode& t) { t.uncommon = reveal(0.5); }),
         R"({"id":1,"kind":"text",)" + box +
             R"(,"keep_aspect":false,"text_align":"left","reveal":0.5,"children":[]})"},
        {"NaN reveal", text_node([&](TextNode& t) { t.uncommon = reveal(std::nan("")); }),
         R"({"id":1,"kind":"text",)" + box +
             R"(,"keep_aspect":false,"text_align":"left","reveal":null,"children":[]})"},
        {"line without its own alignment", text_node([](TextNode& t) { t.children.push_back(TextLine{}); }),
         R"({"id":1,"kind":"text",)" + box +
             R"(,"keep_aspect":false,"text_align":"left","children":[{"kind":"tline","id":0,"children":[]}]})"},
        {"image without layers", Node{2, ImageNode{}},
         R"({"id":2,"kind":"image",)" + box +
             R"(,"alpha":1.0,"path":"","keep_aspect":false,"layers":[],"hidden_layers":[],"all_svg_layers":[]})"},
        {"path with inherited z and no commands", Node{3, PathNode{}},
         R"({"id":3,"kind":"path","fill_color":"#00000000","stroke_color":"#00000000","stroke_width":0.0,)"
         R"("alpha":1.0,"dash_offset":0.0,"crop_start":0.0,"crop_end":1.0,"children":[]})"},
        {"empty group", Node{4, GroupNode{}},
         R"({"id":4,"kind":"group",)" + box +
             R"(,"alpha":1.0,"clip_x":0.0,"clip_y":0.0,"clip_w":1.0,"clip_h":1.0,"clip_enabled":false,)"
             R"("camera_zoom":1.0,"camera_x":0.0,"camera_y":0.0,"children":[]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(write_node(c.node), c.expected);
    }
}
