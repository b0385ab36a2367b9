// CSS colour strings: named colours, `transparent`, hexadecimal and the functional notations rgb(), rgba(),
// hsl(), hsla() and hwb() in the legacy comma syntax and the modern space syntax with "/" before alpha.
#include "engine/values.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "scene/transform.hpp"

namespace engine::values {
namespace {

// One row of the keyword table: a lowercase name and its opaque colour. There is no alpha here, so
// parse_css_color adds 255 for a match and handles `transparent` before it looks at the table.
// Names with two spellings, such as gray and grey, have a row for each.
struct NamedColor {
    std::string_view name;
    // Packed as 0xRRGGBB. For coral, 0xff7f50, the shifts in parse_css_color give 255, 127 and 80.
    std::uint32_t rgb;
};

// Sorted by name for binary search.
constexpr std::array<NamedColor, 148> named_colors{{
    {"aliceblue", 0xf0f8ff},
    {"antiquewhite", 0xfaebd7},
    {"aqua", 0x00ffff},
    {"aquamarine", 0x7fffd4},
    {"azure", 0xf0ffff},
    {"beige", 0xf5f5dc},
    {"bisque", 0xffe4c4},
    {"black", 0x000000},
    {"blanchedalmond", 0xffebcd},
    {"blue", 0x0000ff},
    {"blueviolet", 0x8a2be2},
    {"brown", 0xa52a2a},
    {"burlywood", 0xdeb887},
    {"cadetblue", 0x5f9ea0},
    {"chartreuse", 0x7fff00},
    {"chocolate", 0xd2691e},
    {"coral", 0xff7f50},
    {"cornflowerblue", 0x6495ed},
    {"cornsilk", 0xfff8dc},
    {"crimson", 0xdc143c},
    {"cyan", 0x00ffff},
    {"darkblue", 0x00008b},
    {"darkcyan", 0x008b8b},
    {"darkgoldenrod", 0xb8860b},
    {"darkgray", 0xa9a9a9},
    {"darkgreen", 0x006400},
    {"darkgrey", 0xa9a9a9},
    {"darkkhaki", 0xbdb76b},
    {"darkmagenta", 0x8b008b},
    {"darkolivegreen", 0x556b2f},
    {"darkorange", 0xff8c00},
    {"darkorchid", 0x9932cc},
    {"darkred", 0x8b0000},
    {"darksalmon", 0xe9967a},
    {"darkseagreen", 0x8fbc8f},
    {"darkslateblue", 0x483d8b},
    {"darkslategray", 0x2f4f4f},
    {"darkslategrey", 0x2f4f4f},
    {"darkturquoise", 0x00ced1},
    {"darkviolet", 0x9400d3},
    {"deeppink", 0xff1493},
    {"deepskyblue", 0x00bfff},
    {"dimgray", 0x696969},
    {"dimgrey", 0x696969},
    {"dodgerblue", 0x1e90ff},
    {"firebrick", 0xb22222},
    {"floralwhite", 0xfffaf0},
    {"forestgreen", 0x228b22},
    {"fuchsia", 0xff00ff},
    {"gainsboro", 0xdcdcdc},
    {"ghostwhite", 0xf8f8ff},
    {"gold", 0xffd700},
    {"goldenrod", 0xdaa520},
    {"gray", 0x808080},
    {"green", 0x008000},
    {"greenyellow", 0xadff2f},
    {"grey", 0x808080},
    {"honeydew", 0xf0fff0},
    {"hotpink", 0xff69b4},
    {"indianred", 0xcd5c5c},
    {"indigo", 0x4b0082},
    {"ivory", 0xfffff0},
    {"khaki", 0xf0e68c},
    {"lavender", 0xe6e6fa},
    {"lavenderblush", 0xfff0f5},
    {"lawngreen", 0x7cfc00},
    {"lemonchiffon", 0xfffacd},
    {"lightblue", 0xadd8e6},
    {"lightcoral", 0xf08080},
    {"lightcyan", 0xe0ffff},
    {"lightgoldenrodyellow", 0xfafad2},
    {"lightgray", 0xd3d3d3},
    {"lightgreen", 0x90ee90},
    {"lightgrey", 0xd3d3d3},
    {"lightpink", 0xffb6c1},
    {"lightsalmon", 0xffa07a},
    {"lightseagreen", 0x20b2aa},
    {"lightskyblue", 0x87cefa},
    {"lightslategray", 0x778899},
    {"lightslategrey", 0x778899},
    {"lightsteelblue", 0xb0c4de},
    {"lightyellow", 0xffffe0},
    {"lime", 0x00ff00},
    {"limegreen", 0x32cd32},
    {"linen", 0xfaf0e6},
    {"magenta", 0xff00ff},
    {"maroon", 0x800000},
    {"mediumaquamarine", 0x66cdaa},
    {"mediumblue", 0x0000cd},
    {"mediumorchid", 0xba55d3},
    {"mediumpurple", 0x9370db},
    {"mediumseagreen", 0x3cb371},
    {"mediumslateblue", 0x7b68ee},
    {"mediumspringgreen", 0x00fa9a},
    {"mediumturquoise", 0x48d1cc},
    {"mediumvioletred", 0xc71585},
    {"midnightblue", 0x191970},
    {"mintcream", 0xf5fffa},
    {"mistyrose", 0xffe4e1},
    {"moccasin", 0xffe4b5},
    {"navajowhite", 0xffdead},
    {"navy", 0x000080},
    {"oldlace", 0xfdf5e6},
    {"olive", 0x808000},
    {"olivedrab", 0x6b8e23},
    {"orange", 0xffa500},
    {"orangered", 0xff4500},
    {"orchid", 0xda70d6},
    {"palegoldenrod", 0xeee8aa},
    {"palegreen", 0x98fb98},
    {"paleturquoise", 0xafeeee},
    {"palevioletred", 0xdb7093},
    {"papayawhip", 0xffefd5},
    {"peachpuff", 0xffdab9},
    {"peru", 0xcd853f},
    {"pink", 0xffc0cb},
    {"plum", 0xdda0dd},
    {"powderblue", 0xb0e0e6},
    {"purple", 0x800080},
    {"rebeccapurple", 0x663399},
    {"red", 0xff0000},
    {"rosybrown", 0xbc8f8f},
    {"royalblue", 0x4169e1},
    {"saddlebrown", 0x8b4513},
    {"salmon", 0xfa8072},
    {"sandybrown", 0xf4a460},
    {"seagreen", 0x2e8b57},
    {"seashell", 0xfff5ee},
    {"sienna", 0xa0522d},
    {"silver", 0xc0c0c0},
    {"skyblue", 0x87ceeb},
    {"slateblue", 0x6a5acd},
    {"slategray", 0x708090},
    {"slategrey", 0x708090},
    {"snow", 0xfffafa},
    {"springgreen", 0x00ff7f},
    {"steelblue", 0x4682b4},
    {"tan", 0xd2b48c},
    {"teal", 0x008080},
    {"thistle", 0xd8bfd8},
    {"tomato", 0xff6347},
    {"turquoise", 0x40e0d0},
    {"violet", 0xee82ee},
    {"wheat", 0xf5deb3},
    {"white", 0xffffff},
    {"whitesmoke", 0xf5f5f5},
    {"yellow", 0xffff00},
    {"yellowgreen", 0x9acd32},
}};

// Compares against fixed characters rather than calling std::isspace, so the locale has no
// influence and a vertical tab does not count as blank.
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// Returns a narrower view of the same characters without copying, so the result lives no longer
// than the text behind `s`. Text made of blanks alone becomes empty.
std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back()))
        s.remove_suffix(1);
    return s;
}

// Takes channels on the 0..255 scale and does not clamp them. The hex parser and the name table
// both stay in that range by construction.
renderer_core::color::Color from_bytes(double r, double g, double b, double a) {
    return {static_cast<float>(r / 255.0), static_cast<float>(g / 255.0), static_cast<float>(b / 255.0),
            static_cast<float>(a / 255.0)};
}

// Knows lowercase digits only, because parse_css_color folds the case first. Anything else gives
// -1, which parse_hex takes as a refusal.
int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Expects the digits without the leading '#'. The length alone selects the form: 3 or 4 digits are
// the short one, 6 or 8 the long one, and other lengths are refused before `d` is filled.
std::optional<renderer_core::color::Color> parse_hex(std::string_view digits) {
    std::array<int, 8> d{};
    if (digits.size() != 3 && digits.size() != 4 && digits.size() != 6 && digits.size() != 8)
        return {};
    for (std::size_t i = 0; i < digits.size(); ++i) {
        d[i] = hex_digit(digits[i]);
        if (d[i] < 0)
            return {};
    }
    // Short form: multiplying by 17 repeats the digit, so 'f' becomes 15 * 17 = 255 and 'a'
    // becomes 10 * 17 = 170, the same as "aa". Without a fourth digit the colour is opaque.
    if (digits.size() <= 4) {
        double a = digits.size() == 4 ? d[3] * 17 : 255;
        return from_bytes(d[0] * 17, d[1] * 17, d[2] * 17, a);
    }
    // Long form: two digits make one byte. "ff7f50" gives 15 * 16 + 15 = 255, 7 * 16 + 15 = 127
    // and 5 * 16 + 0 = 80, with alpha 255 when the last pair is absent.
    double a = digits.size() == 8 ? d[6] * 16 + d[7] : 255;
    return from_bytes(d[0] * 16 + d[1], d[2] * 16 + d[3], d[4] * 16 + d[5], a);
}

// One argument of a functional notation: a number with an optional unit ("%", or an angle unit for hues).
struct Arg {
    double value;
    // A view into the text being parsed, empty for a bare number. It must not outlive the
    // lowercased string held by parse_css_color.
    std::string_view unit;
};

// Splits one argument into number and unit: " +50% " gives 50 and "%". Whether the unit suits the
// position is left to channel, alpha, hue and percentage.
std::optional<Arg> parse_arg(std::string_view s) {
    s = trim(s);
    if (s.empty())
        return {};
    // from_chars refuses a leading '+', which CSS numbers allow.
    std::string_view digits = s;
    if (digits.front() == '+')
        digits.remove_prefix(1);
    double value = 0;
    // Only plain decimal numbers: from_chars would also take "inf" and "nan".
    if (digits.empty() || !(std::isdigit(static_cast<unsigned char>(digits.front())) ||
                            digits.front() == '.' || digits.front() == '-'))
        return {};
    // Stops at the first character that is not part of the number, so `end` marks where the unit
    // starts. Exponents are accepted: "1e2" is 100.
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The check above lets a leading '-' through, so "-inf" still gets this far and is refused by
    // isfinite. Numbers too large for a double, such as 1e999, fail through `ec`.
    if (ec != std::errc{} || !std::isfinite(value))
        return {};
    std::string_view unit(end, digits.data() + digits.size() - end);
    if (!unit.empty() && unit != "%" && unit != "deg" && unit != "rad" && unit != "grad" && unit != "turn")
        return {};
    return Arg{value, unit};
}

// Out-of-range values are pulled to the nearest end, not refused: rgb(300, 0, 0) has the same red
// as rgb(255, 0, 0).
double clamp01(double v) {
    return std::clamp(v, 0.0, 1.0);
}

// An rgb channel: 0..255 as a number or 0%..100%, as a fraction.
std::optional<double> channel(const Arg& a) {
    // Both forms end on the same 0..1 scale: 127.5 and 50% each give 0.5. An angle unit gives
    // nothing, which makes parse_function refuse the whole colour.
    if (a.unit.empty())
        return clamp01(a.value / 255.0);
    if (a.unit == "%")
        return clamp01(a.value / 100.0);
    return {};
}

// Alpha: 0..1 as a number or 0%..100%.
std::optional<double> alpha(const Arg& a) {
    // A bare alpha is already a fraction, so unlike an rgb channel it is not divided by 255.
    if (a.unit.empty())
        return clamp01(a.value);
    if (a.unit == "%")
        return clamp01(a.value / 100.0);
    return {};
}

// A hue in degrees, from a bare number or an angle unit.
std::optional<double> hue(const Arg& a) {
    // The result is neither wrapped nor clamped. Values such as -120 or 720 are legal here, and
    // hsl_to_rgb brings them into one turn.
    if (a.unit.empty() || a.unit == "deg")
        return a.value;
    if (a.unit == "rad")
        return a.value / renderer_core::transform::radians_per_degree<double>;
    // A full turn is 400 grad, hence the factor 360 / 400 = 0.9: 100grad is 90 degrees.
    if (a.unit == "grad")
        return a.value * 0.9;
    if (a.unit == "turn")
        return a.value * 360.0;
    return {};
}

// Saturation, lightness, whiteness and blackness: a percentage, or in the modern syntax a bare number
// meaning the same percentage.
std::optional<double> percentage(const Arg& a) {
    // "50%" and "50" both give 0.5. split_args does not record which syntax was used, so bare
    // numbers pass in the comma form too.
    if (a.unit == "%" || a.unit.empty())
        return clamp01(a.value / 100.0);
    return {};
}

// Splits the inside of "name(...)" into its arguments: either all separated by commas, or by blanks with an
// optional "/ alpha" at the end. Mixed forms are refused.
std::optional<std::vector<Arg>> split_args(std::string_view inside) {
    std::vector<std::string_view> parts;
    // A single comma anywhere selects the comma syntax. There alpha is just a fourth argument, so
    // a "/" is refused.
    if (inside.find(',') != std::string_view::npos) {
        if (inside.find('/') != std::string_view::npos)
            return {};
        std::size_t from = 0;
        while (true) {
            std::size_t comma = inside.find(',', from);
            // After the last comma the length is npos, which makes substr take the rest of the
            // text.
            parts.push_back(inside.substr(from, comma == std::string_view::npos ? comma : comma - from));
            if (comma == std::string_view::npos)
                break;
            from = comma + 1;
        }
        // An empty part comes from a doubled or trailing comma, as in "1,2,3,". A blank left
        // inside a trimmed part means that two values were not separated by a comma. The number of
        // parts is checked later, by parse_function.
        for (auto part : parts) {
            part = trim(part);
            if (part.empty())
                return {};
            for (char c : part)
                if (is_blank(c))
                    return {};
        }
    } else {
        std::string_view alpha_part;
        std::size_t slash = inside.find('/');
        std::string_view colour_part = inside;
        if (slash != std::string_view::npos) {
            colour_part = inside.substr(0, slash);
            alpha_part = trim(inside.substr(slash + 1));
            // Refuses a "/" with nothing after it, and a second "/". From here on an empty
            // alpha_part can only mean that there was no slash.
            if (alpha_part.empty() || alpha_part.find('/') != std::string_view::npos)
                return {};
        }
        // Collects runs of non-blank characters, so repeated, leading and trailing blanks produce
        // no empty parts.
        std::size_t i = 0;
        while (i < colour_part.size()) {
            while (i < colour_part.size() && is_blank(colour_part[i]))
                ++i;
            std::size_t start = i;
            while (i < colour_part.size() && !is_blank(colour_part[i]))
                ++i;
            if (i > start)
                parts.push_back(colour_part.substr(start, i - start));
        }
        // Alpha needs its slash in this syntax: "1 2 3 0.5" has four parts and is refused, while
        // "1 2 3 / 0.5" has three and an alpha. Empty parentheses fail here as well.
        if (parts.size() != 3)
            return {};
        if (!alpha_part.empty()) {
            for (char c : alpha_part)
                if (is_blank(c))
                    return {};
            parts.push_back(alpha_part);
        }
    }
    // One unreadable argument refuses the whole list, so a returned vector matches the parts one
    // for one.
    std::vector<Arg> args;
    for (auto part : parts) {
        auto arg = parse_arg(part);
        if (!arg)
            return {};
        args.push_back(*arg);
    }
    return args;
}

// Gives one channel for a hue `h` counted in turns, between the low level m1 and the high level
// m2. The channel rises over the first sixth, stays at m2 up to one half, falls until two thirds
// and then stays at m1. One wrap is enough, because hsl_to_rgb passes values between -1/3 and 4/3.
double hue_to_rgb(double m1, double m2, double h) {
    if (h < 0)
        h += 1;
    if (h > 1)
        h -= 1;
    if (h * 6 < 1)
        return m1 + (m2 - m1) * h * 6;
    if (h * 2 < 1)
        return m2;
    // The falling edge: (2/3 - h) * 6 goes from 1 at h = 1/2 down to 0 at h = 2/3, which joins the
    // neighbouring segments without a jump.
    if (h * 3 < 2)
        return m1 + (m2 - m1) * (2.0 / 3.0 - h) * 6;
    return m1;
}

// Red, green and blue read the same curve a third of a turn apart. With hue 0, s = 1 and l = 0.5,
// m2 is 1 and m1 is 0; red is read at 1/3 and gives 1, green at 0 and blue at 2/3 give 0.
std::array<double, 3> hsl_to_rgb(double h_degrees, double s, double l) {
    double h = std::fmod(h_degrees, 360.0);
    // fmod keeps the sign of its first operand, so -120 stays -120 and needs this step to become
    // 240.
    if (h < 0)
        h += 360.0;
    h /= 360.0;
    double m2 = l <= 0.5 ? l * (s + 1) : l + s - l * s;
    double m1 = l * 2 - m2;
    return {hue_to_rgb(m1, m2, h + 1.0 / 3.0), hue_to_rgb(m1, m2, h), hue_to_rgb(m1, m2, h - 1.0 / 3.0)};
}

// The counterpart of from_bytes for channels already in 0..1. It does not clamp either, so callers
// must pass values in range.
renderer_core::color::Color from_fractions(double r, double g, double b, double a) {
    return {static_cast<float>(r), static_cast<float>(g), static_cast<float>(b), static_cast<float>(a)};
}

// Expects a lowercase name and the text between the parentheses. The name is compared only after
// the arguments are split, so an unknown function falls through to the final empty result.
std::optional<renderer_core::color::Color> parse_function(std::string_view name, std::string_view inside) {
    auto args = split_args(inside);
    if (!args || (args->size() != 3 && args->size() != 4))
        return {};
    const auto& v = *args;
    // Opaque unless a fourth argument is given. The names with and without the final "a" behave
    // alike, so rgb() may carry alpha and rgba() may omit it.
    double a = 1.0;
    if (v.size() == 4) {
        auto alpha_value = alpha(v[3]);
        if (!alpha_value)
            return {};
        a = *alpha_value;
    }
    if (name == "rgb" || name == "rgba") {
        // Each channel is judged by its own unit, so numbers and percentages may be mixed in one
        // call.
        auto r = channel(v[0]), g = channel(v[1]), b = channel(v[2]);
        if (!r || !g || !b)
            return {};
        return from_fractions(*r, *g, *b, a);
    }
    // hsl and hwb share the shape of a hue and two percentages, so these are read once before the
    // names are told apart.
    auto h = hue(v[0]);
    auto p1 = percentage(v[1]), p2 = percentage(v[2]);
    if (!h || !p1 || !p2)
        return {};
    if (name == "hsl" || name == "hsla") {
        auto [r, g, b] = hsl_to_rgb(*h, *p1, *p2);
        return from_fractions(r, g, b, a);
    }
    if (name == "hwb") {
        double white = *p1, black = *p2;
        // White and black together leave no room for the hue, so the result is a gray in their
        // proportion: 80% and 40% give 0.8 / 1.2, about 0.67. Below this limit `scale` stays
        // positive.
        if (white + black >= 1.0) {
            double gray = white / (white + black);
            return from_fractions(gray, gray, gray, a);
        }
        // Starts from the pure hue and squeezes it between the two amounts. With white 0.2 and
        // black 0.2 the scale is 0.6, so a channel of 0 becomes 0.2 and a channel of 1 becomes
        // 0.8.
        auto [r, g, b] = hsl_to_rgb(*h, 1.0, 0.5);
        double scale = 1.0 - white - black;
        return from_fractions(r * scale + white, g * scale + white, b * scale + white, a);
    }
    return {};
}

} // namespace

// Works on a trimmed, lowercased copy. The views handed to the helpers point into that copy, and
// the returned colour keeps none of them. The first character or a parenthesis selects the
// notation, and what remains is looked up as a name.
std::optional<renderer_core::color::Color> parse_css_color(std::string_view text) {
    // CSS keywords and function names are ASCII case-insensitive.
    std::string s(trim(text));
    std::transform(s.begin(), s.end(), s.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    if (s.empty())
        return {};
    if (s == "transparent")
        return renderer_core::color::Color{0, 0, 0, 0};
    if (s.front() == '#')
        return parse_hex(std::string_view(s).substr(1));
    if (auto open = s.find('('); open != std::string::npos) {
        // The closing parenthesis must be the last character, so text after it is refused. It also
        // guarantees that the length computed below cannot go negative.
        if (s.back() != ')')
            return {};
        std::string_view name = trim(std::string_view(s).substr(0, open));
        if (name.size() != open)
            return {}; // no blank between a function's name and its parenthesis
        // Drops the name and both parentheses: "rgb(1,2,3)" has 10 characters with `open` at 3,
        // which leaves 10 - 3 - 2 = 5 characters, "1,2,3".
        return parse_function(name, std::string_view(s).substr(open + 1, s.size() - open - 2));
    }
    // The search depends on the table staying in byte order; a row out of place could make names
    // unfindable.
    auto it = std::lower_bound(named_colors.begin(), named_colors.end(), s,
                               [](const NamedColor& n, const std::string& key) { return n.name < key; });
    // lower_bound finds the first name that is not smaller, which need not be equal: "blu" lands
    // on "blue" and is refused here.
    if (it == named_colors.end() || it->name != s)
        return {};
    return from_bytes((it->rgb >> 16) & 0xff, (it->rgb >> 8) & 0xff, it->rgb & 0xff, 255);
}

} // namespace engine::values
