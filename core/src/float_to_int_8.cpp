/*
 * Instantiates the header's float-to-integer conversions from each float source to int8 and uint8.
 */
#include "float_to_int_impl.hpp"

namespace tavrin_core {

TAVRIN_INSTANTIATE_FLOAT_TO(std::int8_t)
TAVRIN_INSTANTIATE_FLOAT_TO(std::uint8_t)

}  // namespace tavrin_core
