// One callable from several lambdas, for std::visit over a variant.

#pragma once

namespace support {

template <class... F> struct Overloaded : F... {
    using F::operator()...;
};

} // namespace support
