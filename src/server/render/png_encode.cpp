#include "server/render/png_encode.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

namespace server::render {

// The file is written here rather than through libpng, whose zlib compression took most of the encoding
// time: of the compressors and row filters that bench/png_encoders.cpp compares (figures in the README),
// igzip with the "up" filter on every row is the fastest at little cost in size.
//
// igzip runs at level 1. On a stream's first pass its level-1 body hashes the third input byte with a
// register that still holds part of the stream state's address, so the stream's address alone decided
// the bytes of about one frame in a thousand (another worker, another run). The first bytes of every
// stream are therefore compressed by a call of their own that ends in a sync flush, before that code path
// is reached with anything to hash; every later call starts from the state that flush leaves, which
// depends on the bytes alone. It costs a few bytes a frame.

struct PngEncoder::Deflate {
    isal_zstream stream;
    std::array<std::uint8_t, ISAL_DEF_LVL1_DEFAULT> level_buffer;
    std::array<std::uint8_t, 256 * 1024> output;
};

PngEncoder::PngEncoder() = default;

PngEncoder::PngEncoder(std::span<std::byte> storage) {
    void* place = storage.data();
    std::size_t space = storage.size();
    if (!std::align(alignof(Deflate), sizeof(Deflate), place, space))
        throw std::bad_alloc();
    deflate_ = std::unique_ptr<Deflate, DeflateDelete>(new (place) Deflate, DeflateDelete{true});
}

std::size_t PngEncoder::state_bytes() {
    return sizeof(Deflate) + alignof(Deflate);
}

void PngEncoder::DeflateDelete::operator()(Deflate* deflate) const {
    if (placed)
        deflate->~Deflate();
    else
        delete deflate;
}
PngEncoder::~PngEncoder() = default;
PngEncoder::PngEncoder(PngEncoder&&) noexcept = default;
PngEncoder& PngEncoder::operator=(PngEncoder&&) noexcept = default;

namespace {

// libpng's default limit on a side, kept so that every reader with default settings opens the file.
constexpr std::uint32_t max_side = 1000000;
// Rows handed to the compressor at a time: a block of filtered rows stays in the processor's cache.
constexpr std::uint32_t rows_per_block = 16;
constexpr std::uint8_t filter_up = 2;
// Bytes of a stream compressed alone first, with a sync flush (see above).
constexpr std::uint32_t first_call_bytes = 16;

// Straight colour of a premultiplied channel c under alpha a, rounded to nearest: (c·255 + a/2) / a,
// clamped for words whose colour exceeds their alpha. Indexed by a·256 + c; alpha 0 gives 0, and
// alpha 255 gives c back unchanged.
const std::array<std::uint8_t, 256 * 256>& demultiply_table() {
    static const auto table = [] {
        std::array<std::uint8_t, 256 * 256> values{};
        for (unsigned a = 1; a < 256; ++a)
            for (unsigned c = 0; c < 256; ++c)
                values[a * 256 + c] = static_cast<std::uint8_t>(std::min(255u, (c * 255 + a / 2) / a));
        return values;
    }();
    return table;
}

// An opaque word 0xAARRGGBB as the little-endian word of the bytes R, G, B, A.
inline std::uint32_t swap_red_blue(std::uint32_t word) {
    return (word & 0xFF00FF00u) | ((word >> 16) & 0xFFu) | ((word & 0xFFu) << 16);
}

// One row of premultiplied native words as straight RGBA bytes. Rendered frames are mostly opaque: every
// word first has red and blue swapped, which is all an opaque word needs (a loop the compiler turns into
// vector code); only a row holding other words is walked again, through the table.
void demultiply_row(const std::uint8_t* source, std::uint32_t width, std::uint8_t* __restrict rgba) {
    static_assert(std::endian::native == std::endian::little);
    std::uint32_t all_alpha = 0xFF000000u;
    const std::size_t end = std::size_t{width} * 4;
    for (std::size_t i = 0; i < end; i += 4) {
        std::uint32_t word;
        std::memcpy(&word, source + i, sizeof word);
        all_alpha &= word;
        word = swap_red_blue(word);
        std::memcpy(rgba + i, &word, sizeof word);
    }
    if (all_alpha == 0xFF000000u)
        return;
    const std::uint8_t* table = demultiply_table().data();
    for (std::uint32_t x = 0; x < width; ++x) {
        const std::uint8_t alpha = rgba[4 * x + 3];
        if (alpha == 0xFF)
            continue;
        const std::uint8_t* channel = table + alpha * 256;
        for (int i = 0; i < 3; ++i)
            rgba[4 * x + i] = channel[rgba[4 * x + i]];
    }
}

// The "up" filter: each byte minus the byte above it (nothing above the first row).
void filter_row_up(const std::uint8_t* __restrict row, const std::uint8_t* __restrict above,
                   std::size_t length, std::uint8_t* __restrict out) {
    out[0] = filter_up;
    ++out;
    if (!above) {
        std::memcpy(out, row, length);
        return;
    }
    for (std::size_t i = 0; i < length; ++i)
        out[i] = static_cast<std::uint8_t>(row[i] - above[i]);
}

void put_u32(std::uint8_t* out, std::uint32_t value) {
    out[0] = static_cast<std::uint8_t>(value >> 24);
    out[1] = static_cast<std::uint8_t>(value >> 16);
    out[2] = static_cast<std::uint8_t>(value >> 8);
    out[3] = static_cast<std::uint8_t>(value);
}

// Appends a whole chunk: length, type, data, and the CRC of type and data.
void append_chunk(std::vector<std::uint8_t>& bytes, const char (&type)[5], const std::uint8_t* data,
                  std::size_t length) {
    std::uint8_t head[8];
    put_u32(head, static_cast<std::uint32_t>(length));
    std::memcpy(head + 4, type, 4);
    const std::size_t start = bytes.size();
    bytes.insert(bytes.end(), head, head + 8);
    bytes.insert(bytes.end(), data, data + length);
    std::uint8_t crc[4];
    put_u32(crc, crc32_gzip_refl(0, bytes.data() + start + 4, 4 + length));
    bytes.insert(bytes.end(), crc, crc + 4);
}

} // namespace

support::Result<std::span<const std::uint8_t>> PngEncoder::encode(const PremultipliedArgbView& image) {
    bytes_.clear();
    // libpng's words for the header faults, which readers report the same way.
    if (image.width == 0)
        return support::fail("Invalid IHDR data: Image width is zero in IHDR");
    if (image.height == 0)
        return support::fail("Invalid IHDR data: Image height is zero in IHDR");
    if (image.width > max_side)
        return support::fail("Invalid IHDR data: Image width exceeds user limit in IHDR");
    if (image.height > max_side)
        return support::fail("Invalid IHDR data: Image height exceeds user limit in IHDR");

    const std::size_t row_bytes = std::size_t{image.width} * 4;
    try {
        if (!deflate_)
            deflate_.reset(new Deflate);
        rows_.resize(row_bytes * 2);
        block_.resize((row_bytes + 1) * rows_per_block);
        // Rendered frames compress to a fraction of their raw size; start near that to avoid regrowth.
        bytes_.reserve(std::size_t{image.width} * image.height / 2 + 1024);

        static constexpr std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
        bytes_.assign(std::begin(signature), std::end(signature));
        std::uint8_t header[13];
        put_u32(header, image.width);
        put_u32(header + 4, image.height);
        header[8] = 8;  // bits per channel
        header[9] = 6;  // RGBA
        header[10] = 0; // deflate
        header[11] = 0; // adaptive filtering (each row names its filter)
        header[12] = 0; // not interlaced
        append_chunk(bytes_, "IHDR", header, sizeof header);

        isal_zstream& stream = deflate_->stream;
        isal_deflate_init(&stream);
        stream.level = 1;
        stream.level_buf = deflate_->level_buffer.data();
        stream.level_buf_size = static_cast<std::uint32_t>(deflate_->level_buffer.size());
        stream.gzip_flag = IGZIP_ZLIB;
        bool first_call = true;

        // The output buffer becomes one IDAT chunk each time it fills, and once more at the end.
        std::uint8_t* output = deflate_->output.data();
        const auto output_size = static_cast<std::uint32_t>(deflate_->output.size());
        stream.next_out = output;
        stream.avail_out = output_size;
        const std::uint8_t* source = image.data;
        for (std::uint32_t first = 0; first < image.height; first += rows_per_block) {
            const std::uint32_t count = std::min(rows_per_block, image.height - first);
            for (std::uint32_t i = 0; i < count; ++i, source += image.stride) {
                const std::uint32_t y = first + i;
                std::uint8_t* row = rows_.data() + (y % 2) * row_bytes;
                const std::uint8_t* above = y > 0 ? rows_.data() + ((y + 1) % 2) * row_bytes : nullptr;
                demultiply_row(source, image.width, row);
                filter_row_up(row, above, row_bytes, block_.data() + (row_bytes + 1) * i);
            }
            const auto block_bytes = static_cast<std::uint32_t>((row_bytes + 1) * count);
            stream.next_in = block_.data();
            stream.avail_in = block_bytes;
            stream.end_of_stream = first + count == image.height ? 1 : 0;
            std::uint32_t held_back = 0;
            if (std::exchange(first_call, false)) {
                stream.avail_in = std::min(block_bytes, first_call_bytes);
                held_back = block_bytes - stream.avail_in;
                if (held_back > 0)
                    stream.end_of_stream = 0;
                stream.flush = SYNC_FLUSH;
            } else {
                stream.flush = NO_FLUSH;
            }
            // The compressor stops when the output buffer is full; it goes on until it has taken the
            // whole block (and, after the last one, written the stream's end).
            do {
                if (stream.avail_in == 0 && held_back > 0) {
                    // The first call's bytes are in: the rest of the block goes on without flushing.
                    stream.avail_in = std::exchange(held_back, 0);
                    stream.end_of_stream = first + count == image.height ? 1 : 0;
                    stream.flush = NO_FLUSH;
                }
                const int status = isal_deflate(&stream);
                if (status != COMP_OK)
                    return support::fail("PNG compression failed ({})", status);
                if (stream.avail_out == 0) {
                    append_chunk(bytes_, "IDAT", output, output_size);
                    stream.next_out = output;
                    stream.avail_out = output_size;
                }
            } while (stream.avail_in > 0 || held_back > 0 ||
                     (stream.end_of_stream && stream.internal_state.state != ZSTATE_END));
        }
        if (stream.avail_out < output_size)
            append_chunk(bytes_, "IDAT", output, output_size - stream.avail_out);
        append_chunk(bytes_, "IEND", nullptr, 0);
    } catch (const std::bad_alloc&) {
        bytes_.clear();
        return support::fail("out of memory");
    }
    return std::span<const std::uint8_t>(bytes_);
}

support::Result<std::vector<std::uint8_t>> encode_png(const PremultipliedArgbView& image) {
    PngEncoder encoder;
    PW_CHECK(encoder.encode(image));
    return encoder.take();
}

} // namespace server::render
