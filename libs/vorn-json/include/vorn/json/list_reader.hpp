#pragma once
// Reading a JSON list without holding the text's whole tree: each element of
// the root array is converted as soon as it is parsed, and its tree goes.
// The rules and errors are those of parse() and from_text().

#include <functional>
#include <string_view>
#include <vector>

#include <vorn/base/result.hpp>
#include <vorn/json/codec.hpp>
#include <vorn/json/parse.hpp>
#include <vorn/json/value.hpp>

namespace vorn::json {

/// Takes one element of a root array as soon as it is read; an error stops
/// the parse and is its result.
using ElementSink = std::function<Result<void, Error>(const Value& element)>;

/// Parses with the rules of parse(), but hands every element of a root
/// array to `element` as soon as it is read and keeps none of them: the
/// result is then an empty array. Any other root is the result as parse()
/// gives it. The first error, of the text or of `element`, ends the parse.
[[nodiscard]] Result<Value, Error> parse_elements(std::string_view text, const ElementSink& element,
                                                  ParseOptions options = {});

/// Reads a list of T from the whole text like from_text<std::vector<T>>,
/// handing each element to `each` as soon as it is converted and keeping
/// none: memory is one element's tree and record. Same results and errors,
/// except that the first bad element ends the reading, so an error of the
/// text after it is not reached (the elements before it were handed on).
template <class T, class Each>
[[nodiscard]] Result<void, Error> for_each_from_text(std::string_view text, Each&& each, ParseOptions options = {}) {
  auto convert = [&each](const Value& item) -> Result<void, Error> {
    T t{};
    VORN_TRY_VOID(Codec<T>::read(item, t));
    each(std::move(t));
    return {};
  };
  VORN_TRY(Value root, parse_elements(text, convert, options));
  if (root.kind != Kind::array) {
    std::vector<T> none;
    VORN_TRY_VOID(Codec<std::vector<T>>::read(root, none));  // its error
  }
  return {};
}

/// Reads a list of T from the whole text like from_text<std::vector<T>>,
/// converting each element as soon as it is parsed: memory is the list's
/// own and one element's tree, not the whole text's tree. Same results and
/// errors, except that the first bad element ends the reading, so an error
/// of the text after it is not reached.
template <class T>
[[nodiscard]] Result<std::vector<T>, Error> list_from_text(std::string_view text, ParseOptions options = {}) {
  std::vector<T> out;
  VORN_TRY_VOID(for_each_from_text<T>(text, [&out](T&& t) { out.push_back(std::move(t)); }, options));
  return out;
}

}  // namespace vorn::json
