#pragma once

#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

// JSON from clients, read with a bound on nesting: a body of a few megabytes of "[" would
// otherwise become millions of nested values (gigabytes) before anyone looked at it.
namespace bounded_json {

enum class Outcome { Ok, Invalid, TooDeep };

// Sees each text value of a top-level object member before it is stored, and may take it
// (return true); the member then holds an empty text, so its presence and type still
// show. Lets a caller consume a large text without a second copy of it in the tree.
using TopLevelText = std::function<bool(const std::string& key, std::string& value)>;

// Parses `size` bytes at `data` into `out`. Objects and arrays may nest `maxDepth` deep.
Outcome parse(const char* data, std::size_t size, int maxDepth, nlohmann::json* out,
              const TopLevelText& takeText = {});

} // namespace bounded_json
