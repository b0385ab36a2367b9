// Steps that frame evaluation calls but that are built on their own: automatic sizes and positions, path
// measurement and point mapping, and text nodes. Until each lands, it fails the evaluation that needs it,
// so a frame never shows a guessed value.

#include "engine/eval.hpp"

namespace engine {

namespace {
std::unexpected<support::Error> not_supported() {
    return support::fail("not supported yet");
}
} // namespace

namespace nodes {

support::Result<double> auto_width(const Node&, const eval::EvalCtx&) {
    return not_supported();
}
support::Result<double> auto_height(const Node&, const eval::EvalCtx&) {
    return not_supported();
}
support::Result<double> auto_x(const Node&, const eval::EvalCtx&) {
    return not_supported();
}
support::Result<double> auto_y(const Node&, const eval::EvalCtx&) {
    return not_supported();
}
support::Result<scene::TextNode> eval_text_node(const Node&, const NodeKind::Text&, const eval::EvalCtx&) {
    return not_supported();
}

} // namespace nodes

} // namespace engine
