/*
 * Turns integers into ZIP byte fields and back by shifts alone, so the host's byte order and
 * alignment do not matter. The readers check no bounds: the caller ensures that the whole field
 * lies inside the span.
 */
#pragma once
// The fixed parts of the ZIP records this module reads and writes: signatures, sizes and little-endian
// fields.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace zip {

inline constexpr std::uint32_t end_signature = 0x06054b50;
inline constexpr std::uint32_t zip64_locator_signature = 0x07064b50;
inline constexpr std::uint32_t zip64_end_signature = 0x06064b50;
inline constexpr std::uint32_t entry_signature = 0x02014b50;
inline constexpr std::size_t end_size = 22;
inline constexpr std::size_t zip64_locator_size = 20;
inline constexpr std::size_t zip64_end_size = 56;
inline constexpr std::size_t entry_fixed_size = 46;

inline std::uint16_t u16_at(std::span<const unsigned char> bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

inline std::uint32_t u32_at(std::span<const unsigned char> bytes, std::size_t at) {
    // Widened before the shift, since a 16-bit value would be promoted to a signed int. Bytes 50
    // 4b 05 06 give 0x4b50 and 0x0605, together 0x06054b50.
    return static_cast<std::uint32_t>(u16_at(bytes, at)) | static_cast<std::uint32_t>(u16_at(bytes, at + 2))
                                                               << 16;
}

inline std::uint64_t u64_at(std::span<const unsigned char> bytes, std::size_t at) {
    return static_cast<std::uint64_t>(u32_at(bytes, at)) | static_cast<std::uint64_t>(u32_at(bytes, at + 4))
                                                               << 32;
}

// Appends the low byte first and drops what lies above `bytes`, which must be at most 8.
inline void put_le(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out += static_cast<char>(value >> (8 * i) & 0xFF);
}

} // namespace zip
