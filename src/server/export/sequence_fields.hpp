#pragma once
// The keys every sequence export request starts with, in this order: the sequence file, the name of the
// file to write and the frame rate.

#include <array>

#include "support/json_fields.hpp"

namespace server::package {

// `seq_path` and `filename` are always required; whether `fps` is depends on the export.
template <class Params>
constexpr std::array<support::json::Field<Params>, 3> sequence_export_fields(support::json::Presence fps) {
    using support::json::field;
    constexpr auto required = support::json::Presence::Required;
    return {field<&Params::seq_path>("seq_path", required), field<&Params::filename>("filename", required),
            field<&Params::fps>("fps", fps)};
}

} // namespace server::package
