/*
 * Has the work of a single frame, its picture, its scene tree or its node bounds, done by a pool
 * of helper programs under time and memory limits. On the service side FrameHelpers packs each
 * request into a message and includes the document's text only for a helper that does not yet hold
 * that generation. In the helper, FrameHelper keeps the parsed document between requests, runs the
 * work and answers with one outcome byte followed by the result or an error text. The writer in
 * FrameHelpers::run and the reader in FrameHelper::handle must list the same fields in the same
 * order.
 */
#include "server/service/frame_helper.hpp"

#include <exception>
#include <new>

#include <fmt/core.h>

#include "engine/animdef.hpp"
#include "engine/animdef_queries.hpp"
#include "engine/eval.hpp"
#include "images/shared_caches.hpp"
#include "scene/scene.hpp"
#include "server/render/frame_png.hpp"
#include "server/render/helper_fonts.hpp"
#include "server/render/png_encode.hpp"
#include "server/service/live_build.hpp"
#include "support/log.hpp"
#include "support/memory_budget.hpp"
#include "support/stall.hpp"
#include "support/watchdog.hpp"
#include "text/resources.hpp"

namespace server::service {

namespace {

using Outcome = FrameAnswer::Outcome;
using engine::animdef::FrameSelector;

FrameSelector selector_of(std::optional<std::uint32_t> scene) {
    // The optional is tested and not its value, so scene 0 counts as a chosen scene.
    if (scene)
        return FrameSelector{FrameSelector::Scene{*scene}};
    return FrameSelector{FrameSelector::Global{}};
}

FrameAnswer made(std::string bytes) {
    return {Outcome::made, std::move(bytes)};
}

FrameAnswer failed(Outcome outcome, const support::Error& error) {
    return {outcome, error.message()};
}

// The frame built, drawn and encoded in a memory scope of its own, so that its scene data counts with its
// picture; its drawing gets more processor time for a larger picture.
FrameAnswer picture(const engine::animdef::AnimationDef& animation, const FrameWork& work,
                    support::Deadline& deadline) {
    const render::FramePicture picture{.scale = work.scale, .limited = true};
    // The memory scope's error alone does not say which outcome to report, so the body notes it
    // here. A failure that leaves this empty is answered as no_memory.
    std::optional<FrameAnswer> refused;
    auto png = support::run_in_memory_scope("frame", [&]() -> support::Result<std::vector<std::uint8_t>> {
        refused.reset();
        auto scene = animation.build_scene(work.frame, selector_of(work.scene));
        if (!scene) {
            // A scene the budget could not make room for fails its scope, whose error then stands.
            if (support::memory_scope_status())
                refused = failed(Outcome::failed, scene.error());
            return std::unexpected(std::move(scene).error());
        }
        // The size is checked before any drawing time is granted or the encoder is made.
        if (auto fits = picture.check(*scene); !fits) {
            refused = failed(Outcome::too_large, fits.error());
            return std::unexpected(std::move(fits).error());
        }
        const auto [width, height] = picture.size(*scene);
        // The product is taken in 64 bits: 70000 by 70000 is 4900000000 pixels, more than 32 bits
        // hold.
        deadline.allow(support::picture_allowance(std::uint64_t{width} * height));
        support::stall_if_asked(work.frame);
        render::PngEncoder encoder;
        if (auto encoded = render::frame_png(*scene, picture, encoder); !encoded) {
            if (support::memory_scope_status())
                refused = failed(Outcome::failed, encoded.error());
            return std::unexpected(std::move(encoded).error());
        }
        return encoder.take();
    });
    if (!png)
        return refused ? std::move(*refused) : failed(Outcome::no_memory, png.error());
    return made(std::string(png->begin(), png->end()));
}

// Unlike the picture, each failure here, one of memory included, is reported as plain `failed`.
FrameAnswer tree(const engine::animdef::AnimationDef& animation, const FrameWork& work) {
    auto json = support::run_in_memory_scope("frame", [&]() -> support::Result<std::string> {
        auto scene = animation.build_scene(work.frame, selector_of(work.scene));
        if (!scene)
            return std::unexpected(std::move(scene).error());
        std::string out;
        PW_CHECK(scene->serialize(out));
        return out;
    });
    if (!json)
        return failed(Outcome::failed, json.error());
    return made(std::move(*json));
}

FrameAnswer bounds(const engine::animdef::AnimationDef& animation, const FrameWork& work) {
    const auto [single, local] = animation.resolve(work.frame, selector_of(work.scene));
    const engine::eval::EvalCtx ctx(single, local);
    engine::animdef::NodeBoundsMap found;
    // The bounds of all the roots gather in this one map, and the step count of `ctx` runs on from
    // root to root.
    for (const auto root : single.children) {
        engine::animdef::collect_world_bounds(single.nodes, root, ctx,
                                              renderer_core::transform::AffineTransform::identity(), found);
        // An evaluation that ran out of its steps gives no bounds at all, rather than zeros for every node
        // after that point.
        if (auto spent = ctx.spend(0); !spent || ctx.steps() > engine::eval::EvalCtx::max_steps)
            return {Outcome::failed, spent ? "evaluation ran out of steps" : spent.error().message()};
    }
    std::string out;
    engine::animdef::write_json(out, found);
    return made(std::move(out));
}

// The helper's state: the document it holds and its limits.
class FrameHelper {
public:
    // Arms the watchdog before the first message, with no budget or document counted yet.
    FrameHelper() { arm(); }

    support::Status setup(std::string_view message) { return render::load_font_setup(message); }

    support::Result<std::string> handle(std::string_view message) {
        support::MessageReader in(message);
        FrameWork work;
        work.kind = static_cast<FrameWork::Kind>(in.u8());
        const std::uint64_t budget = in.u64();
        const std::uint64_t generation = in.u64();
        const bool sent = in.u8() != 0;
        const std::string_view text = sent ? in.bytes() : std::string_view();
        work.frame = in.u32();
        const bool scene = in.u8() != 0;
        // The index is in the message even when no scene is chosen (it is 0 then), so the fields
        // after it keep their place.
        const std::uint32_t scene_index = in.u32();
        work.scale = in.f32();
        if (scene)
            work.scene = scene_index;
        // One check covers all the reads above; no field is acted on before it.
        if (!in.ok())
            return support::fail("the helper's request is cut short");
        if (sent)
            PW_CHECK(load(text, generation));
        // Refuses to work on another generation's document, or on none, as after a failed load.
        if (!animation_ || generation != generation_)
            return support::fail("the helper does not hold the document");
        if (budget != budget_) {
            // The limit is derived from the budget, so the watchdog is armed again whenever the
            // budget changes.
            budget_ = budget;
            support::set_memory_budget_limit(budget);
            arm();
        }
        const FrameAnswer answer = run(work);
        std::string out;
        out.reserve(answer.bytes.size() + 1);
        out += static_cast<char>(answer.outcome);
        out += answer.bytes;
        return out;
    }

private:
    // The memory limit follows the document held: what reading it keeps comes on top of the budget.
    void arm() {
        // Starts from the constant limits each time, so repeated arming does not add up.
        support::WatchLimits limits = frame_helper_limits;
        limits.memory_bytes = support::helper_memory_limit(budget_, document_bytes_);
        support::Watchdog::arm(limits);
    }

    // While the text is read, the memory limit counts what reading it takes; afterwards what it keeps.
    support::Status load(std::string_view text, std::uint64_t generation) {
        // The old document goes first, so the two are not in memory together. If reading the new
        // one fails, the helper holds none.
        animation_.reset();
        const lancher::DocumentCost cost = lancher::document_cost(text);
        document_bytes_ = cost.reading;
        arm();
        const support::Deadline deadline("reading the document");
        auto animation = engine::animdef::AnimationDef::from_json(text);
        // Once the text is read the higher allowance ends; a failed read keeps nothing and counts
        // 0.
        document_bytes_ = animation ? cost.kept : 0;
        arm();
        if (!animation)
            return support::fail("failed to parse animation: {}", animation.error().message());
        animation_ = std::make_unique<engine::animdef::AnimationDef>(std::move(*animation));
        generation_ = generation;
        return {};
    }

    FrameAnswer run(const FrameWork& work) {
        // Exceptions become answers, so the work of one frame can fail without ending the helper
        // or losing its document.
        try {
            const renderer_core::shared_caches::RenderJobScope caches;
            support::Deadline deadline("frame", work.frame);
            switch (work.kind) {
            case FrameWork::Kind::png:
                return picture(*animation_, work, deadline);
            case FrameWork::Kind::tree:
                return tree(*animation_, work);
            case FrameWork::Kind::bounds:
                return bounds(*animation_, work);
            }
            // Reached when the kind byte, cast without a check in handle, names none of the cases.
            return {Outcome::failed, "unknown work"};
        } catch (const std::bad_alloc&) {
            return {Outcome::failed, "out of memory"};
        } catch (const std::exception& error) {
            return {Outcome::failed, fmt::format("internal error: {}", error.what())};
        }
    }

    std::uint64_t budget_ = 0;
    std::uint64_t document_bytes_ = 0;
    std::unique_ptr<engine::animdef::AnimationDef> animation_;
    std::uint64_t generation_ = 0;
};

} // namespace

FrameHelpers::FrameHelpers(std::filesystem::path program, std::size_t count)
    : pool_(support::program_helpers(std::move(program), frame_helper_kind, count, frame_helper_deadline)),
      count_(std::max<std::size_t>(count, 1)) {}

FrameAnswer FrameHelpers::run(const DocumentText& document, const FrameWork& work) {
    {
        // Helpers load the fonts the service has now.
        const std::uint64_t fonts = renderer_core::resources::Resources::get().font_generation();
        // Comparing and sending under one lock keeps two callers from both sending the setup for
        // the same change of fonts.
        std::lock_guard lock(mutex_);
        if (fonts != fonts_sent_) {
            pool_.set_setup(render::font_setup());
            fonts_sent_ = fonts;
        }
    }
    const std::uint64_t budget = support::helper_memory_budget(count_);
    // The pool says whether the helper it picked already holds this generation; if so, the text is
    // left out and the flag before it is 0.
    auto answer = pool_.call(fmt::format("frame {}", work.frame), document.generation, [&](bool known) {
        support::MessageWriter out;
        out.u8(static_cast<std::uint8_t>(work.kind)).u64(budget).u64(document.generation).u8(known ? 0 : 1);
        if (!known)
            out.bytes(document.text);
        out.u32(work.frame).u8(work.scene ? 1 : 0).u32(work.scene.value_or(0)).f32(work.scale);
        return std::move(out).take();
    });
    if (!answer)
        return failed(Outcome::failed, answer.error());
    // The outcome byte is checked before it is cast to the enum, and as unsigned, so that 0xFF
    // counts as 255 and not as -1.
    if (answer->empty() ||
        static_cast<std::uint8_t>(answer->front()) > static_cast<std::uint8_t>(Outcome::no_memory))
        return {Outcome::failed, "the helper's answer is not one"};
    FrameAnswer out{static_cast<Outcome>(answer->front()), {}};
    answer->erase(0, 1);
    out.bytes = std::move(*answer);
    return out;
}

int serve_frame_helper(std::string_view parent) {
    // Lives as long as the serving loop, which is what keeps the document from one request to the
    // next.
    FrameHelper helper;
    return support::serve_helper(parent, helper);
}

} // namespace server::service
