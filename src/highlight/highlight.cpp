#include "highlight/highlight.hpp"

#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

#include <KSyntaxHighlighting/AbstractHighlighter>
#include <KSyntaxHighlighting/Definition>
#include <KSyntaxHighlighting/Format>
#include <KSyntaxHighlighting/Repository>
#include <KSyntaxHighlighting/State>
#include <KSyntaxHighlighting/Theme>
#include <QColor>
#include <QString>
#include <fmt/core.h>

// Qt's "emit" keyword macro would rewrite the logger's function of that name; no signals are sent here.
#undef emit

#include "support/log.hpp"
#include "support/utf8.hpp"

// The resource initialiser must be named from the global namespace, and naming it also keeps the linker
// from dropping the compiled-in themes out of the static library.
static void register_theme_resources() {
    Q_INIT_RESOURCE(themes);
}

namespace renderer_core::highlight {

namespace {

namespace ksh = KSyntaxHighlighting;

constexpr const char* theme_resource_root = ":/pelliwarp/highlighting";
constexpr const char* default_theme = "InspiredGitHub";

std::string ascii_lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

std::string to_std(const QString& text) {
    return text.toUtf8().toStdString();
}

// A line decoded to UTF-16 with, for every UTF-16 index (and one past the end), the byte offset in the
// line where that unit's character starts. A malformed byte becomes one U+FFFD.
struct Utf16Line {
    QString text;
    std::vector<std::uint32_t> byte_offsets;
};

Utf16Line decode_line(std::string_view line) {
    Utf16Line out;
    out.text.reserve(static_cast<qsizetype>(line.size()));
    out.byte_offsets.reserve(line.size() + 1);
    for (std::size_t i = 0; i < line.size();) {
        auto [length, c, valid] = support::utf8::decode(line, i);
        auto offset = static_cast<std::uint32_t>(i);
        if (c > 0xFFFF) {
            out.text.append(QChar(QChar::highSurrogate(c)));
            out.text.append(QChar(QChar::lowSurrogate(c)));
            out.byte_offsets.insert(out.byte_offsets.end(), 2, offset);
        } else {
            out.text.append(QChar(static_cast<char16_t>(c)));
            out.byte_offsets.push_back(offset);
        }
        i += length;
    }
    out.byte_offsets.push_back(static_cast<std::uint32_t>(line.size()));
    return out;
}

Rgba8 to_rgba8(QColor color) {
    return {static_cast<std::uint8_t>(color.red()), static_cast<std::uint8_t>(color.green()),
            static_cast<std::uint8_t>(color.blue()), static_cast<std::uint8_t>(color.alpha())};
}

// Collects the styled pieces of one line as whole-text byte offsets.
class PieceCollector final : public ksh::AbstractHighlighter {
public:
    PieceCollector(const ksh::Definition& definition, const ksh::Theme& theme, HighlightResult& result)
        : result_(result), normal_(QColor::fromRgba(theme.textColor(ksh::Theme::Normal))) {
        setDefinition(definition);
        setTheme(theme);
    }

    void highlight(const Utf16Line& line, std::uint64_t line_start) {
        line_ = &line;
        line_start_ = line_start;
        state_ = highlightLine(QStringView(line.text), state_);
    }

protected:
    void applyFormat(int offset, int length, const ksh::Format& format) override {
        if (length <= 0)
            return;
        QColor color = format.hasTextColor(theme()) ? format.textColor(theme()) : normal_;
        result_.ranges.push_back(
            {line_start_ + line_->byte_offsets[static_cast<std::size_t>(offset)], to_rgba8(color)});
    }

private:
    HighlightResult& result_;
    QColor normal_;
    const Utf16Line* line_ = nullptr;
    std::uint64_t line_start_ = 0;
    ksh::State state_;
};

} // namespace

class HighlightSets {
public:
    HighlightSets() {
        register_theme_resources();
        repository.addCustomSearchPath(QString::fromUtf8(theme_resource_root));
        for (const auto& definition : repository.definitions()) {
            for (const auto& pattern : definition.extensions()) {
                // "*.rs" lists the extension rs; a pattern without wildcards ("Makefile") is listed whole.
                QString extension = pattern.startsWith(QLatin1String("*.")) ? pattern.mid(2) : pattern;
                if (extension.contains(QLatin1Char('*')) || extension.contains(QLatin1Char('?')) ||
                    extension.contains(QLatin1Char('['))) {
                    continue;
                }
                by_extension.insert_or_assign(ascii_lower(to_std(extension)), definition);
            }
            by_name.insert_or_assign(ascii_lower(to_std(definition.name())), definition);
        }
        QString own_prefix = QString::fromUtf8(theme_resource_root);
        for (const auto& theme : repository.themes()) {
            if (theme.filePath().startsWith(own_prefix))
                themes.insert_or_assign(to_std(theme.name()), theme);
        }
    }

    // The repository loads definitions lazily and is not safe to use from several threads at once: every
    // use of it and of its definitions happens under this lock.
    std::mutex mutex;
    ksh::Repository repository;
    std::unordered_map<std::string, ksh::Definition> by_extension; // keys lower-cased in ASCII
    std::unordered_map<std::string, ksh::Definition> by_name;      // keys lower-cased in ASCII
    std::map<std::string, ksh::Theme> themes;                      // ours only, by name
};

namespace {

// Lives until the process ends: text may be highlighted on any thread until then.
HighlightSets& highlight_sets() {
    static HighlightSets* const sets = new HighlightSets();
    return *sets;
}

} // namespace

void load_highlight_sets() {
    (void)highlight_sets();
}

HighlightResult highlight_text(std::string_view text, std::string_view language,
                               std::string_view theme_name) {
    HighlightResult result;
    result.text_len = text.size();
    if (text.empty())
        return result;

    HighlightSets& sets = highlight_sets();
    std::lock_guard lock(sets.mutex);

    std::string key = ascii_lower(language);
    const ksh::Definition* definition = nullptr;
    if (auto it = sets.by_extension.find(key); it != sets.by_extension.end()) {
        definition = &it->second;
    } else if (auto named = sets.by_name.find(key); named != sets.by_name.end()) {
        definition = &named->second;
    }

    ksh::Theme theme;
    if (auto it = sets.themes.find(std::string(theme_name)); it != sets.themes.end()) {
        theme = it->second;
    } else if (auto fallback = sets.themes.find(default_theme); fallback != sets.themes.end()) {
        theme = fallback->second;
    } else if (!sets.themes.empty()) {
        theme = sets.themes.begin()->second;
    }

    // Lines keep their line feed; the highlighter sees them without it, and the line feed belongs to the
    // line's last piece.
    std::optional<PieceCollector> collector;
    if (definition)
        collector.emplace(*definition, theme, result);
    Rgba8 plain = to_rgba8(QColor::fromRgba(theme.textColor(ksh::Theme::Normal)));
    bool beyond_limit = false;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
        std::string_view line =
            text.substr(start, (end == std::string_view::npos ? text.size() : end) - start);
        // The highlighter's rules are regular expressions run along each line, some of them again from
        // every position: long lines and long texts stay plain.
        const bool within = next <= max_highlight_bytes && line.size() <= max_highlight_line_bytes;
        beyond_limit = beyond_limit || (collector && !within);
        if (collector && within) {
            collector->highlight(decode_line(line), start);
        } else {
            result.ranges.push_back({start, plain}); // plain text: one piece per line
        }
        start = next;
    }
    if (beyond_limit) {
        PW_LOG_WARN(
            "renderer_core::highlight",
            fmt::format("highlighting left out past {} bytes of text or on lines of more than {} bytes",
                        max_highlight_bytes, max_highlight_line_bytes));
    }
    return result;
}

} // namespace renderer_core::highlight
