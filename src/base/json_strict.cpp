#include "base/json_strict.hpp"

#include <unordered_set>
#include <vector>

#include "base/fs.hpp"

namespace kl {

namespace {

using nlohmann::json;
using Event = json::parse_event_t;

// Builds the value from the parser's events, the way the JSON library's own builder does,
// with the checks on the way: a container one level too deep, a key the object has already
// named (when asked) and whatever the watch refuses stop the parse at once. The library's
// builder with a callback is not used: after each object or array it ends, it searches
// the whole enclosing container for values the callback discarded, so a file of 100,000
// places took minutes; here each event costs the same however many came before it.
class BoundedBuilder {
 public:
  BoundedBuilder(int max_depth, bool unique_keys, const EventWatch& watch)
      : max_depth_(max_depth), unique_keys_(unique_keys), watch_(watch) {}

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(json::number_integer_t v) { return put(v); }
  bool number_unsigned(json::number_unsigned_t v) { return put(v); }
  bool number_float(json::number_float_t v, const json::string_t&) { return put(v); }
  bool string(json::string_t& v) { return put(std::move(v)); }
  bool binary(json::binary_t& v) { return put(json::binary_t(std::move(v))); }

  bool start_object(std::size_t) { return open(json::value_t::object, Event::object_start); }
  bool start_array(std::size_t) { return open(json::value_t::array, Event::array_start); }
  bool end_object() { return close(Event::object_end); }
  bool end_array() { return close(Event::array_end); }

  bool key(json::string_t& k) {
    if (unique_keys_ && !keys_.back().insert(k).second) return false;
    if (watch_ && !watch_(depth(), Event::key, json(k))) return false;
    slot_ = &(*open_.back())[std::move(k)];
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  json take() { return std::move(root_); }

 private:
  int depth() const { return int(open_.size()); }

  // Where the next value goes: the root, the end of the open array, or the slot the last
  // key made in the open object.
  json* place(json&& value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    if (open_.back()->is_array()) {
      open_.back()->push_back(std::move(value));
      return &open_.back()->back();
    }
    *slot_ = std::move(value);
    return slot_;
  }

  bool put(json&& value) {
    json* at = place(std::move(value));
    return !watch_ || watch_(depth(), Event::value, *at);
  }

  bool open(json::value_t type, Event event) {
    // `depth()` counts the arrays and objects around the one that starts here.
    if (depth() >= max_depth_) return false;
    if (watch_ && !watch_(depth(), event, json())) return false;
    open_.push_back(place(json(type)));
    if (unique_keys_ && type == json::value_t::object) keys_.emplace_back();
    return true;
  }

  bool close(Event event) {
    if (unique_keys_ && open_.back()->is_object()) keys_.pop_back();
    const json* ended = open_.back();
    open_.pop_back();
    return !watch_ || watch_(depth(), event, *ended);
  }

  const int max_depth_;
  const bool unique_keys_;
  const EventWatch& watch_;
  json root_;
  std::vector<json*> open_;  // the arrays and objects being filled, outermost first
  json* slot_ = nullptr;
  std::vector<std::unordered_set<std::string>> keys_;  // a set per open object
};

std::optional<json> parse_bounded(std::string_view text, JsonBounds bounds, bool unique_keys,
                                  const EventWatch& watch = {}) {
  if (text.size() > bounds.max_bytes) return std::nullopt;
  BoundedBuilder builder(bounds.max_depth, unique_keys, watch);
  try {
    if (!json::sax_parse(text.data(), text.data() + text.size(), &builder)) return std::nullopt;
  } catch (const json::exception&) {
    return std::nullopt;
  }
  return builder.take();
}

constexpr JsonBounds settings_bounds{settings_file_max_bytes, max_settings_depth};

}  // namespace

std::optional<json> parse_settings_json(std::string_view text, const KeyWatch& watch) {
  if (!watch) return parse_bounded(text, settings_bounds, false);
  return parse_bounded(text, settings_bounds, false, [&](int depth, Event event, const json& parsed) {
    return event != Event::key || watch(depth, parsed.get_ref<const std::string&>());
  });
}

std::optional<json> parse_settings_json_watched(std::string_view text, const EventWatch& watch) {
  return parse_bounded(text, settings_bounds, false, watch);
}

std::optional<json> parse_json_within(std::string_view text, JsonBounds bounds) {
  return parse_bounded(text, bounds, false);
}

std::optional<json> parse_json_within(std::span<const std::uint8_t> bytes, JsonBounds bounds) {
  return parse_bounded(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), bounds, false);
}

std::optional<json> parse_json_unique_keys(std::string_view text) { return parse_bounded(text, settings_bounds, true); }

}  // namespace kl
