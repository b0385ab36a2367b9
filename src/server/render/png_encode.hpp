#pragma once
// PNG files of rendered frames: 8-bit RGBA with straight (un-premultiplied) colour, encoded for speed.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "support/error.hpp"

namespace server::render {

// Pixels as the raster back end holds them: rows of native-endian 32-bit words 0xAARRGGBB with colour
// premultiplied by alpha (Cairo's ARGB32 layout).
struct PremultipliedArgbView {
    const std::uint8_t* data = nullptr; // first byte of the top row
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::size_t stride = 0; // bytes from the start of one row to the next, at least width * 4
};

// The PNG file's bytes. Errors name the fault in libpng's words (for example a zero width).
support::Result<std::vector<std::uint8_t>> encode_png(const PremultipliedArgbView& image);

// The same encoding for a thread that encodes many images: the row and output buffers are kept from one
// image to the next, so a steady stream of frames allocates nothing here.
class PngEncoder {
public:
    PngEncoder();
    // The compressor's state placed in `storage` (at its first suitably aligned byte, needing at most
    // `state_bytes()`), which must outlive the encoder: the bytes written must not depend on where the
    // state lies, which is checked by placing it at many addresses.
    explicit PngEncoder(std::span<std::byte> storage);
    static std::size_t state_bytes();
    ~PngEncoder();
    PngEncoder(PngEncoder&&) noexcept;
    PngEncoder& operator=(PngEncoder&&) noexcept;

    // The bytes stay valid until the next call.
    support::Result<std::span<const std::uint8_t>> encode(const PremultipliedArgbView& image);

    // Takes the last image's bytes out (the next call starts with empty buffers).
    std::vector<std::uint8_t> take() { return std::move(bytes_); }

private:
    struct Deflate; // the compressor's state, kept from one image to the next
    struct DeflateDelete {
        bool placed; // in a caller's storage (value-initialised: false, a state of its own)
        void operator()(Deflate* deflate) const;
    };
    std::unique_ptr<Deflate, DeflateDelete> deflate_;
    std::vector<std::uint8_t> rows_;  // the straight bytes of the last two rows
    std::vector<std::uint8_t> block_; // filtered rows waiting for the compressor
    std::vector<std::uint8_t> bytes_;
};

} // namespace server::render
