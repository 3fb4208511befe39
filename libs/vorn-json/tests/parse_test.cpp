#include <vorn/json/json.hpp>
#include <gtest/gtest.h>
