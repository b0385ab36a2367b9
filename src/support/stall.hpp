#pragma once
// For tests of the limits on library work and of the ways out: when the environment variable
// PELLIWARP_TEST_STALL_FRAME holds a frame number, the drawing of that frame calls this, which never
// returns: it spins as a library caught in a loop would. Nothing otherwise.

#include <cstdint>

namespace support {

void stall_if_asked(std::uint32_t frame);

} // namespace support
