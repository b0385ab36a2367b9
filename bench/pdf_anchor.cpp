// The anchor of the PDF text benchmark: the pages bench/make_docs.py describes in its .txt files, drawn
// straight with Pango and Cairo into one PDF, the fonts embedded (what a program that does not draw text
// as outlines would write).
//
//   pw_bench_pdf_anchor PAGES.txt OUTPUT.pdf
//
// PAGES.txt: "repeat N" (the one page that follows drawn N times), then for every page a line
// "page W H X Y WRAP SIZE" and one line "span RRGGBB|- ITALIC TEXT" per span (a colour: bold in it).

#include <cairo-pdf.h>
#include <pango/pangocairo.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Page {
    double width = 0, height = 0, x = 0, y = 0, wrap = 0, size = 0;
    std::string markup;
};

std::string escaped(const std::string& text) {
    char* escaped = g_markup_escape_text(text.c_str(), static_cast<gssize>(text.size()));
    std::string result(escaped);
    g_free(escaped);
    return result;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s PAGES.txt OUTPUT.pdf\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1]);
    std::vector<Page> pages;
    int repeat = 1;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string kind;
        fields >> kind;
        if (kind == "repeat") {
            fields >> repeat;
        } else if (kind == "page") {
            Page page;
            fields >> page.width >> page.height >> page.x >> page.y >> page.wrap >> page.size;
            pages.push_back(page);
        } else if (kind == "span" && !pages.empty()) {
            std::string colour;
            int italic = 0;
            fields >> colour >> italic;
            fields.get();
            std::string text;
            std::getline(fields, text);
            std::string attributes = colour == "-" ? "foreground=\"#e0e6f0\""
                                                   : "foreground=\"#" + colour + "\" weight=\"bold\"";
            if (italic)
                attributes += " style=\"italic\"";
            pages.back().markup += "<span " + attributes + ">" + escaped(text) + "</span>";
        }
    }
    if (pages.empty()) {
        std::fprintf(stderr, "no pages in %s\n", argv[1]);
        return 1;
    }
    cairo_surface_t* surface = cairo_pdf_surface_create(argv[2], pages[0].width, pages[0].height);
    cairo_t* cr = cairo_create(surface);
    for (int round = 0; round < repeat; ++round) {
        for (const Page& page : pages) {
            cairo_pdf_surface_set_size(surface, page.width, page.height);
            cairo_set_source_rgb(cr, 0x15 / 255.0, 0x18 / 255.0, 0x1f / 255.0);
            cairo_paint(cr);
            PangoLayout* layout = pango_cairo_create_layout(cr);
            PangoFontDescription* font = pango_font_description_from_string("sans-serif");
            pango_font_description_set_absolute_size(font, page.size * PANGO_SCALE);
            pango_layout_set_font_description(layout, font);
            pango_layout_set_width(layout, static_cast<int>(page.wrap * PANGO_SCALE));
            pango_layout_set_wrap(layout, PANGO_WRAP_WORD);
            pango_layout_set_markup(layout, page.markup.c_str(), -1);
            cairo_move_to(cr, page.x, page.y);
            pango_cairo_show_layout(cr, layout);
            pango_font_description_free(font);
            g_object_unref(layout);
            cairo_show_page(cr);
        }
    }
    cairo_destroy(cr);
    cairo_surface_finish(surface);
    const cairo_status_t status = cairo_surface_status(surface);
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) {
        std::fprintf(stderr, "%s\n", cairo_status_to_string(status));
        return 1;
    }
    return 0;
}
