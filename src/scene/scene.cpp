/*
 * Turns a finished scene into JSON text in one recursive walk and appends it to a string or byte
 * vector that the caller owns. Both entry points build a fresh TreeWriter over their target and
 * start it through on_deep_stack, since the recursion goes as deep as the tree. The methods share
 * one JSON writer as their only state, so the order of calls is the order of the keys, and each
 * begin needs its matching end on the same path. Kinds are dispatched by visiting a variant with
 * one lambda per alternative, so a new kind does not compile until it is handled here.
 */
#include "scene/scene.hpp"

#include <new>
#include <stdexcept>
#include <type_traits>

#include "support/json_writer.hpp"
#include "support/overloaded.hpp"
#include "support/stack_thread.hpp"

namespace renderer_core::scene {

namespace {

using support::Overloaded;

// One pass, depth first, tokens straight into the output. Flattened records (box, style, text style,
// camera, uncommon box) add their keys to the object being written; an inherited value or an absent
// optional leaves its key out.
class TreeWriter {
public:
    // The text goes into the caller's string, which must outlive this object.
    explicit TreeWriter(std::string& out) : w_(out) {}

    // The root object has neither id nor kind, and the camera's keys lie directly in it, between
    // fill_color and children.
    void scene(const Scene& scene) {
        w_.begin_object();
        number("width", scene.width);
        number("height", scene.height);
        key_value("fill_color", scene.fill_color);
        camera(scene.camera);
        w_.key("children");
        w_.begin_array();
        for (const auto& child : scene.children)
            node(child);
        w_.end_array();
        w_.end_object();
    }

private:
    // For fields with no absent or inherited state: the key is written even at its default, so an
    // unrotated box still carries rotation 0.
    void number(std::string_view key, double value) {
        w_.key(key);
        w_.f64(value);
    }

    // The argument's static type picks the JSON form, and key_value relies on this set. Do not
    // pass a string literal: it would convert to bool, not to a text, which is why fixed tags go
    // straight to w_.string.
    void value(double v) { w_.f64(v); }
    void value(bool v) { w_.boolean(v); }
    void value(const Color& c) { w_.string(color::to_hex(c)); }
    // A null pointer is written as an empty string instead of being dereferenced.
    void value(const SharedString& text) { w_.string(text ? std::string_view(*text) : std::string_view()); }
    void value(TextAlign align) { w_.string(json_name(align)); }
    // A pair [x, y], written as floats. Widening to double first would carry the rounding error
    // into the digits: 0.1f becomes 0.10000000149011612.
    void value(const RunOffset& offset) {
        w_.begin_array();
        w_.f32(offset.x);
        w_.f32(offset.y);
        w_.end_array();
    }
    void value(const AffineTransform& t) {
        w_.f32_object({{"a", t.a}, {"b", t.b}, {"c", t.c}, {"d", t.d}, {"e", t.e}, {"f", t.f}});
    }
    // A solid paint becomes a string and a gradient an object, so a reader tells them apart by
    // JSON type. The inner call with a Color picks the exact overload above and does not come back
    // here.
    void value(const Paint& paint) {
        if (const auto* solid = std::get_if<Color>(&paint))
            return value(*solid);
        const auto& gradient = std::get<LinearGradient>(paint);
        w_.begin_object();
        w_.key("stops");
        w_.begin_array();
        // Each stop is a two-element array, offset first, then colour, in the order of the vector.
        for (const auto& stop : gradient.stops) {
            w_.begin_array();
            w_.f64(stop.offset);
            value(stop.color);
            w_.end_array();
        }
        w_.end_array();
        number("angle", gradient.angle);
        w_.end_object();
    }

    // Overload resolution prefers the two more specialised forms below for Inheritable and
    // optional fields. They unwrap the field and call again, so an optional<SharedString> ends up
    // here as a plain SharedString.
    template <class T> void key_value(std::string_view key, const T& v) {
        w_.key(key);
        value(v);
    }
    // The flag decides, not the value: a z_level set to 0 is written, while an inherited 5 leaves
    // no key.
    template <class T> void key_value(std::string_view key, const Inheritable<T>& field) {
        if (field.is_set())
            key_value(key, field.value);
    }
    // Tests presence only, so a wrap that holds 0 is still written.
    template <class T> void key_value(std::string_view key, const std::optional<T>& field) {
        if (field)
            key_value(key, *field);
    }

    // The camera_ prefix keeps these keys apart from the box's x and y, as a group writes both
    // records into one object.
    void camera(const Camera& c) {
        number("camera_zoom", c.camera_zoom);
        number("camera_x", c.camera_x);
        number("camera_y", c.camera_y);
    }

    void node_box(const NodeBox& box) {
        number("x", box.x);
        number("y", box.y);
        number("width", box.width);
        number("height", box.height);
        key_value("z_level", box.z_level);
        number("scale_x", box.scale_x);
        number("scale_y", box.scale_y);
        number("rotation", box.rotation);
        number("pivot_x", box.pivot_x);
        number("pivot_y", box.pivot_y);
    }

    void style(const Style& s) {
        key_value("fill_color", s.fill_color);
        key_value("stroke_color", s.stroke_color);
        number("stroke_width", s.stroke_width);
        number("alpha", s.alpha);
        // Written as the pair [on, off]. A solid stroke has no dash key but still gets
        // dash_offset.
        if (s.dash) {
            w_.key("dash");
            w_.begin_array();
            w_.f64(s.dash->on);
            w_.f64(s.dash->off);
            w_.end_array();
        }
        number("dash_offset", s.dash_offset);
    }

    // Every field here is inheritable, so a span that sets only italic adds one key, and one that
    // sets nothing adds none.
    void text_style(const TextStyle& s) {
        key_value("fill_color", s.fill_color);
        key_value("stroke_color", s.stroke_color);
        key_value("stroke_width", s.stroke_width);
        key_value("alpha", s.alpha);
        key_value("font_family", s.font_family);
        key_value("font_size", s.font_size);
        key_value("font_weight", s.font_weight);
        key_value("italic", s.italic);
        key_value("underline", s.underline);
        key_value("strike", s.strike);
    }

    // Lines, spans and the uncommon box carry the same six overrides.
    void decorations(const TextDecoration& r) {
        key_value("underline_color", r.underline_color);
        key_value("underline_width", r.underline_width);
        key_value("underline_offset", r.underline_offset);
        key_value("strike_color", r.strike_color);
        key_value("strike_width", r.strike_width);
        key_value("strike_offset", r.strike_offset);
    }

    // Text children and path commands write kind before id, nodes write id before kind. That order
    // is part of the written form.
    void kind(std::string_view tag) {
        w_.key("kind");
        w_.string(tag);
    }

    // Ids stay integers. Passed through a double, those above 2^53 could change: 9007199254740993
    // would become 9007199254740992.
    void id(std::uint64_t id) {
        w_.key("id");
        w_.u64(id);
    }

    // An empty list still gives its key with an empty array. write_item must write exactly one
    // complete value for each item.
    template <class T, class F>
    void array(std::string_view key, const std::vector<T>& items, F&& write_item) {
        w_.key(key);
        w_.begin_array();
        for (const auto& item : items)
            write_item(item);
        w_.end_array();
    }

    // Lines may hold further lines, so this recurses through the children array; spans are the
    // leaves.
    void text_child(const TextChild& child) {
        w_.begin_object();
        std::visit(Overloaded{
                       [&](const TextLine& line) {
                           kind("tline");
                           id(line.id);
                           text_style(line.text_style);
                           key_value("text_align", line.text_align);
                           decorations(line.decoration);
                           array("children", line.children, [&](const TextChild& c) { text_child(c); });
                       },
                       [&](const TextSpan& span) {
                           kind("tspan");
                           id(span.id);
                           key_value("text", span.text);
                           text_style(span.text_style);
                           key_value("override_offset", span.override_offset);
                           key_value("override_transform", span.override_transform);
                           decorations(span.decoration);
                       },
                   },
                   child);
        w_.end_object();
    }

    void path_command(const PathCommand& command) {
        w_.begin_object();
        std::visit(Overloaded{
                       [&](const MoveCommand& c) {
                           kind("move");
                           id(c.id);
                           number("x", c.x);
                           number("y", c.y);
                       },
                       [&](const LineCommand& c) {
                           kind("line");
                           id(c.id);
                           number("x", c.x);
                           number("y", c.y);
                       },
                       [&](const CubicCommand& c) {
                           // The end point comes before the control points, as in the struct.
                           // Control points are written as stored, relative: after a start at (10,
                           // 10), a c1 of (5, 0) stands for the point (15, 10) but is written as 5
                           // and 0.
                           kind("cubic");
                           id(c.id);
                           number("x", c.x);
                           number("y", c.y);
                           number("c1_x", c.c1_x);
                           number("c1_y", c.c1_y);
                           number("c2_x", c.c2_x);
                           number("c2_y", c.c2_y);
                       },
                       [&](const CloseCommand& c) {
                           kind("close");
                           id(c.id);
                       },
                   },
                   command);
        w_.end_object();
    }

    // Layers have no kind key, since the layers array holds nothing else.
    void image_layer(const ImageLayer& layer) {
        w_.begin_object();
        id(layer.id);
        key_value("layer_name", layer.layer_name);
        node_box(layer.node_box);
        number("alpha", layer.alpha);
        // Repeats the box's z_level: a layer whose z is set carries the key twice.
        key_value("z_level", layer.z_level);
        w_.end_object();
    }

    // Only groups call back into this method, so group nesting sets how much stack the walk needs
    // here.
    void node(const Node& node) {
        w_.begin_object();
        id(node.id);
        std::visit(Overloaded{
                       [&](const GroupNode& group) {
                           kind("group");
                           node_box(group.node_box);
                           number("alpha", group.alpha);
                           number("clip_x", group.clip_x);
                           number("clip_y", group.clip_y);
                           number("clip_w", group.clip_w);
                           number("clip_h", group.clip_h);
                           key_value("clip_enabled", group.clip_enabled);
                           camera(group.camera);
                           // The parameter node hides the method of the same name, hence the
                           // explicit this.
                           array("children", group.children, [&](const Node& child) { this->node(child); });
                       },
                       [&](const RectNode& rect) {
                           kind("rect");
                           node_box(rect.node_box);
                           style(rect.style);
                           number("radius", rect.radius);
                       },
                       [&](const EllipseNode& ellipse) {
                           kind("ellipse");
                           node_box(ellipse.node_box);
                           style(ellipse.style);
                       },
                       [&](const PathNode& path) {
                           kind("path");
                           style(path.style);
                           // With no box to write it, the path writes its z value itself.
                           key_value("z_level", path.z_level);
                           number("crop_start", path.crop_start);
                           number("crop_end", path.crop_end);
                           array("children", path.children, [&](const PathCommand& c) { path_command(c); });
                       },
                       [&](const TextNode& text) {
                           kind("text");
                           node_box(text.node_box);
                           key_value("keep_aspect", text.keep_aspect);
                           key_value("wrap", text.wrap);
                           key_value("text_align", text.text_align);
                           // Dereferences the box unchecked, so the text node must not have been
                           // moved from.
                           text_style(*text.text_style);
                           key_value("sh_language", text.sh_language);
                           key_value("sh_theme", text.sh_theme);
                           // The negated test also lets a NaN reveal through: 0.5 and NaN are
                           // written, 1 and 1.2 are not.
                           if (text.uncommon) {
                               // Reveal 1 or more draws everything, which is what an absent reveal means.
                               if (!(text.uncommon->reveal >= 1))
                                   number("reveal", text.uncommon->reveal);
                               decorations(text.uncommon->decoration);
                           }
                           array("children", text.children, [&](const TextChild& c) { text_child(c); });
                       },
                       [&](const ImageNode& image) {
                           kind("image");
                           node_box(image.node_box);
                           number("alpha", image.alpha);
                           key_value("path", image.path);
                           key_value("keep_aspect", image.keep_aspect);
                           array("layers", image.layers, [&](const ImageLayer& l) { image_layer(l); });
                           array("hidden_layers", image.hidden_layers,
                                 [&](const SharedString& s) { value(s); });
                           // Stands in for a null list, so the key is still written with an empty
                           // array. Being a const vector like the shared one, it lets the
                           // conditional below bind by reference without copying the names.
                           static const std::vector<std::string> no_layers;
                           array("all_svg_layers", image.all_svg_layers ? *image.all_svg_layers : no_layers,
                                 [&](const std::string& s) { w_.string(s); });
                       },
                   },
                   node.kind);
        w_.end_object();
    }

    support::json::Writer w_;
};

} // namespace

namespace {

// The writer recurses along the tree, which evaluation lets nest 12,000 levels deep. Without a thread of
// its own it writes on the caller's stack.
template <class Write> void on_deep_stack(const Write& write) {
    // A false result is taken to mean that write has not run; running it twice would append the
    // text twice. The callers' lambdas capture by reference, so write must be finished before this
    // returns.
    if (!support::run_with_stack(support::deep_stack_bytes, write))
        write();
}

} // namespace

support::Status Scene::serialize(std::string& out) const {
    // Running out of memory and passing the string's maximum size give the same status; other
    // exceptions go on to the caller.
    try {
        on_deep_stack([&] { TreeWriter(out).scene(*this); });
    } catch (const std::bad_alloc&) {
        return support::fail("cannot grow the scene tree JSON buffer");
    } catch (const std::length_error&) {
        return support::fail("cannot grow the scene tree JSON buffer");
    }
    return {};
}

// Has no status to return, so allocation failures reach the caller as exceptions. The text is
// completed before out is touched, so a throw while writing leaves out as it was.
void Scene::serialize_to_vec(std::vector<std::uint8_t>& out) const {
    // The writer appends to a string; the frame files want bytes. One copy, no second formatting pass.
    std::string text;
    on_deep_stack([&] { TreeWriter(text).scene(*this); });
    // Converting char to uint8_t keeps the byte even where char is signed: 0xC3, read as -61,
    // becomes 195.
    out.insert(out.end(), text.begin(), text.end());
}

} // namespace renderer_core::scene
