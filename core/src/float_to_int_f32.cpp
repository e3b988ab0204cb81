/*
 * Pulls in the float-to-integer implementation and expands its instantiation macro for float.
 */
#include "float_to_int_impl.hpp"

namespace tavrin_core {

TAVRIN_INSTANTIATE_FLOAT_TO_INT(float)

}  // namespace tavrin_core
