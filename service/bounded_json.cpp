/*
 * Reads JSON text into a nlohmann tree through parser events, so that nesting is checked before a
 * container is created. parse() runs the library's parser over a Builder, whose value and start
 * events attach each value under the innermost open container and whose end events leave that
 * container. A handler that returns false stops the parse, and the Builder's flag then tells a
 * refusal for depth from malformed text.
 */
#include "bounded_json.h"

#include <vector>

namespace bounded_json {
namespace {

using json = nlohmann::json;

// Builds the tree the way nlohmann's own DOM parser does (a repeated key keeps its last
// value), but refuses to open a container beyond the depth bound.
class Builder : public nlohmann::json_sax<json> {
  public:
    Builder(json* root, int maxDepth, const TopLevelText& takeText)
        : root_(root), maxDepth_(maxDepth), takeText_(takeText) {}

    bool tooDeep() const { return tooDeep_; }

    bool null() override { return put(json(nullptr)) != nullptr; }
    bool boolean(bool v) override { return put(json(v)) != nullptr; }
    bool number_integer(number_integer_t v) override { return put(json(v)) != nullptr; }
    bool number_unsigned(number_unsigned_t v) override { return put(json(v)) != nullptr; }
    bool number_float(number_float_t v, const string_t&) override {
        return put(json(v)) != nullptr;
    }
    bool string(string_t& v) override {
        // One entry on the stack means the innermost open container is the root, so texts inside
        // nested values never reach the callback. The size test must come before back(), since a
        // document that is a lone string arrives with the stack empty.
        if (takeText_ && stack_.size() == 1 && stack_.back()->is_object() && takeText_(key_, v))
            return put(json(string_t())) != nullptr;
        return put(json(std::move(v))) != nullptr;
    }
    bool binary(binary_t& v) override { return put(json(std::move(v))) != nullptr; }
    bool start_object(std::size_t) override { return open(json::object()); }
    bool key(string_t& k) override {
        key_ = std::move(k);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(json::array()); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

  private:
    json* put(json&& v) {
        if (stack_.empty()) {
            *root_ = std::move(v);
            return root_;
        }
        json* top = stack_.back();
        if (top->is_array()) {
            top->push_back(std::move(v));
            return &top->back();
        }
        json& slot = (*top)[key_];
        slot = std::move(v);
        return &slot;
    }
    bool open(json&& container) {
        // With maxDepth 2, "[[" opens two containers and a third "[" finds two on the stack and is
        // refused, before put() can add it to the tree.
        if (int(stack_.size()) >= maxDepth_) {
            tooDeep_ = true;
            return false;
        }
        // These pointers stay valid because an array grows only while it is on top, when its
        // earlier children are closed and popped. Elements moved by push_back are therefore never
        // on the stack.
        stack_.push_back(put(std::move(container)));
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }

    json* root_;
    int maxDepth_;
    const TopLevelText& takeText_;
    std::vector<json*> stack_;
    string_t key_;
    bool tooDeep_ = false;
};

} // namespace

Outcome parse(const char* data, std::size_t size, int maxDepth, nlohmann::json* out,
              const TopLevelText& takeText) {
    Builder builder(out, maxDepth, takeText);
    const bool ok = json::sax_parse(data, data + size, &builder, json::input_format_t::json,
                                    /*strict=*/true);
    // Must be asked first, because a refusal for depth also makes sax_parse return false.
    if (builder.tooDeep())
        return Outcome::TooDeep;
    return ok ? Outcome::Ok : Outcome::Invalid;
}

} // namespace bounded_json
