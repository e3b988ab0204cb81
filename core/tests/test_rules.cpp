#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "tavrin_core/rules.hpp"

using namespace tavrin_core;

TEST(NumberText, Placeholder) { EXPECT_EQ(number_text(1.0), "1"); }
