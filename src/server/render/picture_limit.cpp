#include "server/render/picture_limit.hpp"

namespace server::render {

namespace {

// How often a waiting reservation asks whether to give up.
constexpr auto give_up_check = std::chrono::milliseconds(50);

} // namespace

support::Status check_picture_size(std::uint64_t width, std::uint64_t height) {
    // Sides are at most 32 bits each, so the product cannot overflow.
    if (width * height > max_picture_pixels)
        return support::fail("picture of {}x{} pixels is over the limit of {} pixels", width, height,
                             max_picture_pixels);
    return {};
}

PixelBudget::Reservation::~Reservation() {
    if (!budget_)
        return;
    {
        std::lock_guard lock(budget_->mutex_);
        budget_->held_ -= pixels_;
    }
    budget_->freed_.notify_all();
}

support::Result<std::optional<PixelBudget::Reservation>>
PixelBudget::reserve(std::uint64_t pixels, const std::function<bool()>& give_up) {
    if (pixels > total_)
        return support::fail("pictures of {} pixels are over the limit of {} pixels drawn at once", pixels,
                             total_);
    std::unique_lock lock(mutex_);
    while (held_ + pixels > total_) {
        if (give_up && give_up())
            return std::optional<Reservation>();
        freed_.wait_for(lock, give_up_check);
    }
    held_ += pixels;
    return std::optional<Reservation>(Reservation(this, pixels));
}

std::uint64_t PixelBudget::held() const {
    std::lock_guard lock(mutex_);
    return held_;
}

} // namespace server::render
