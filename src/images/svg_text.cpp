/*
 * Turns the bytes of an SVG file into text, choosing by the gzip signature whether to pass them
 * through or inflate them into a growing, bounded buffer.
 */
#include "images/svg_text.hpp"

#include <algorithm>

#include <zlib.h>

namespace renderer_core::image_cache {

bool is_gzip(std::string_view bytes) {
    return bytes.starts_with("\x1f\x8b");
}

std::optional<std::string_view> svg_text(const std::string& bytes, std::optional<std::string>& inflated) {
    if (!is_gzip(bytes))
        return bytes;
    // The returned view points into `inflated`, or into `bytes` for plain text, so the caller must
    // keep both alive and unchanged while using it.
    inflated = inflate_gzip(bytes);
    if (!inflated)
        return std::nullopt;
    return *inflated;
}

std::optional<std::string> inflate_gzip(std::string_view bytes) {
    z_stream stream{};
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK)
        return std::nullopt;
    std::string text;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    int status = Z_OK;
    while (status == Z_OK) {
        std::size_t produced = text.size();
        if (produced >= max_svg_text_bytes)
            break;
        // Room starts at 64 KiB and doubles: 65536 bytes produced ask for 131072, up to the bound.
        text.resize(std::min(max_svg_text_bytes, std::max<std::size_t>(produced * 2, 1 << 16)));
        stream.next_out = reinterpret_cast<Bytef*>(text.data() + produced);
        stream.avail_out = static_cast<uInt>(text.size() - produced);
        status = inflate(&stream, Z_NO_FLUSH);
        text.resize(text.size() - stream.avail_out);
    }
    inflateEnd(&stream);
    // Leaving the loop at the bound or on truncated input lands here without the end-of-stream
    // status, so partial text is never returned.
    if (status != Z_STREAM_END)
        return std::nullopt;
    return text;
}

} // namespace renderer_core::image_cache
