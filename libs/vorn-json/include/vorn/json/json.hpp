#pragma once
// The strict JSON record layer: parsing (parse.hpp), the value tree
// (value.hpp), record/enum/map codecs (codec.hpp) and time values (time.hpp).
#include <vorn/json/codec.hpp>
#include <vorn/json/parse.hpp>
#include <vorn/json/time.hpp>
#include <vorn/json/value.hpp>
#include <vorn/json/debug.hpp>
