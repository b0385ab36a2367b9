// Owning pointers to C library objects: `CHandle<cairo_t, cairo_destroy>` frees the object with the
// library's own function when it goes.

#pragma once

#include <memory>

namespace support {

// The deleter of a C object: calls `Release` on it (a `T*` converts to the `gpointer` GLib's functions take).
template <class T, auto Release> struct Releaser {
    void operator()(T* p) const { Release(p); }
};

template <class T, auto Release> using CHandle = std::unique_ptr<T, Releaser<T, Release>>;

} // namespace support
