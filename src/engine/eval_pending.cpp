// Steps that frame evaluation calls but that are built on their own: path measurement and point mapping.
// Until each lands, it fails the evaluation that needs it, so a frame never shows a guessed value.

#include "engine/eval.hpp"

namespace engine {

namespace {
std::unexpected<support::Error> not_supported() {
    return support::fail("not supported yet");
}
} // namespace

namespace paths {

support::Result<double> path_length(const eval::EvalCtx&, basictypes::NodeId) {
    return not_supported();
}
support::Result<std::pair<double, double>> point_in_path(const eval::EvalCtx&, basictypes::NodeId, double) {
    return not_supported();
}

} // namespace paths

namespace eval {

support::Result<std::pair<double, double>> map_point(const EvalCtx&, NodeId, NodeId, double, double) {
    return not_supported();
}

} // namespace eval

} // namespace engine
