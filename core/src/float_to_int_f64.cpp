/*
 * Pulls in the float-to-integer implementation and expands its instantiation macro for double.
 */
#include "float_to_int_impl.hpp"

namespace tavrin_core {

TAVRIN_INSTANTIATE_FLOAT_TO_INT(double)

}  // namespace tavrin_core
