/*
 * Reads single bool, number, string and untyped field values, each through one call on the reader.
 */
#include "support/json_fields.hpp"

namespace support::json {

Result<bool> FieldReader<bool>::read(Reader& r) {
    return r.read_bool();
}

Result<std::uint32_t> FieldReader<std::uint32_t>::read(Reader& r) {
    return read_u32(r);
}

Result<std::string> FieldReader<std::string>::read(Reader& r) {
    // A failed read returns its error before any string is built.
    return std::string(PW_TRY(r.read_string()));
}

Result<Value> FieldReader<Value>::read(Reader& r) {
    return r.read_value();
}

} // namespace support::json
