#pragma once
// What one picture drawn for a request may cost, and what the pictures being drawn at once may cost
// together, so that no request parameter (a scale, a target resolution) and no number of requests decides
// how much image memory the process takes.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "support/error.hpp"

namespace server::render {

// The most pixels of one picture: 7680x4320 (4 bytes each, about 127 MiB).
inline constexpr std::uint64_t max_picture_pixels = 7680ull * 4320;
// The most pixels of the pictures being drawn at once for the editor: four of the largest.
inline constexpr std::uint64_t max_pictures_pixels = 4 * max_picture_pixels;

// Fails with "picture of {w}x{h} pixels is over the limit of {max} pixels" when the picture is too large.
support::Status check_picture_size(std::uint64_t width, std::uint64_t height);

// Pixels shared by the pictures being drawn at once; a picture waits for room. Thread-safe.
class PixelBudget {
public:
    explicit PixelBudget(std::uint64_t total = max_pictures_pixels) : total_(total) {}

    // Pixels held until destroyed.
    class Reservation {
    public:
        Reservation(Reservation&& other) noexcept
            : budget_(std::exchange(other.budget_, nullptr)), pixels_(other.pixels_) {}
        Reservation& operator=(Reservation&&) = delete;
        ~Reservation();

    private:
        friend class PixelBudget;
        Reservation(PixelBudget* budget, std::uint64_t pixels) : budget_(budget), pixels_(pixels) {}
        PixelBudget* budget_;
        std::uint64_t pixels_;
    };

    // Waits until `pixels` fit beside what is held; nothing once `give_up` says so (it is asked now and
    // then while waiting). More than the whole budget is refused at once with check_picture_size's error
    // kind of message.
    support::Result<std::optional<Reservation>> reserve(std::uint64_t pixels,
                                                        const std::function<bool()>& give_up);

    std::uint64_t held() const;

private:
    std::uint64_t total_;
    mutable std::mutex mutex_;
    std::condition_variable freed_;
    std::uint64_t held_ = 0;
};

} // namespace server::render
