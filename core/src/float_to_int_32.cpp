/*
 * Instantiates the header's float-to-integer conversions from each float source to int32 and
 * uint32.
 */
#include "float_to_int_impl.hpp"

namespace tavrin_core {

TAVRIN_INSTANTIATE_FLOAT_TO(std::int32_t)
TAVRIN_INSTANTIATE_FLOAT_TO(std::uint32_t)

}  // namespace tavrin_core
