#include "manifest_json.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "text.h"

namespace vexmo {
namespace {

using Json = nlohmann::json;

// Walks the input for the JSON reader while remembering how far it has read, so that faults
// the handler raises can name where reading stopped.
class CountingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(const char* at, const char* begin, std::size_t* consumed)
      : at_(at), begin_(begin), consumed_(consumed) {}
  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    ++at_;
    *consumed_ = static_cast<std::size_t>(at_ - begin_);
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_ = nullptr;
  const char* begin_ = nullptr;
  std::size_t* consumed_ = nullptr;
};

std::string position_text(std::string_view json, std::size_t consumed) {
  consumed = std::min(consumed, json.size());
  const std::string_view read = json.substr(0, consumed);
  const std::size_t line = 1 + static_cast<std::size_t>(std::ranges::count(read, '\n'));
  const std::size_t last_break = read.rfind('\n');
  const std::size_t column =
      last_break == std::string_view::npos ? consumed : consumed - last_break - 1;
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// The reader's id for a number that does not fit a double.
constexpr int kNumberOverflow = 406;

// The reader's text starts with its own tag ("[json.exception.parse_error.101] ") and, for a
// syntax fault, its own position; keep the description alone, since the position goes at the end
// as for every other fault.
std::string description_of(const nlohmann::detail::exception& error) {
  std::string_view text = error.what();
  if (text.starts_with("[json.exception.")) {
    if (const std::size_t tag_end = text.find("] "); tag_end != std::string_view::npos) {
      text.remove_prefix(tag_end + 2);
    }
  }
  if (text.starts_with("parse error")) {
    if (const std::size_t colon = text.find(": "); colon != std::string_view::npos) {
      text.remove_prefix(colon + 2);
    }
  }
  return decode_utf8_lossy(text);
}

// Receives the reader's events and fills the record; every fault stops the reader.
class RecordReader : public nlohmann::json_sax<Json> {
 public:
  explicit RecordReader(const RecordShape& shape)
      : shape_(shape), values_(shape.fields.size()), seen_(shape.fields.size(), false) {}

  std::optional<std::string> fault;       // set when the handler refused the document
  bool named_fault = false;               // the fault names its field and needs no position
  std::optional<std::string> read_fault;  // the reader's own description
  std::size_t read_position = 0;

  std::vector<std::optional<std::string>> take_values() { return std::move(values_); }

  bool null() override { return scalar("null", {}); }
  bool boolean(bool value) override {
    return scalar(std::string("boolean `") + (value ? "true" : "false") + "`", {});
  }
  bool number_integer(number_integer_t value) override {
    return scalar("integer `" + std::to_string(value) + "`", {});
  }
  bool number_unsigned(number_unsigned_t value) override {
    return scalar("integer `" + std::to_string(value) + "`", {});
  }
  bool number_float(number_float_t, const string_t& text) override {
    return scalar("floating point `" + text + "`", {});
  }
  bool string(string_t& value) override { return scalar("string", &value); }
  bool binary(binary_t&) override { return scalar("bytes", {}); }

  bool start_object(std::size_t) override { return open(Form::Object, "map"); }
  bool start_array(std::size_t) override { return open(Form::Array, "sequence"); }

  bool end_object() override {
    if (skip_depth_ > 0) return close_skipped();
    --depth_;
    for (std::size_t i = 0; i < shape_.required; ++i) {
      if (!seen_[i]) return refuse("missing field `" + std::string(shape_.fields[i]) + "`");
    }
    return true;
  }

  bool end_array() override {
    if (skip_depth_ > 0) return close_skipped();
    --depth_;
    if (elements_ < shape_.required) {
      return refuse("invalid length " + std::to_string(elements_) + ", expected struct " +
                    std::string(shape_.name) + " with " + std::to_string(shape_.positional) +
                    " elements");
    }
    return true;
  }

  bool key(string_t& name) override {
    if (skip_depth_ > 0) return true;
    const auto found = std::ranges::find(shape_.fields, std::string_view(name));
    if (found == shape_.fields.end()) {
      current_ = std::nullopt;
      return true;
    }
    const auto index = static_cast<std::size_t>(found - shape_.fields.begin());
    if (seen_[index]) return refuse("duplicate field `" + name + "`");
    seen_[index] = true;
    current_ = index;
    return true;
  }

  bool parse_error(std::size_t position, const std::string& token,
                   const nlohmann::detail::exception& error) override {
    // A number too large for a double reaches the handler only as a fault; where the shape
    // expects a value it is judged like any other number.
    if (error.id == kNumberOverflow && !scalar("floating point `" + token + "`", {})) return false;
    read_fault = description_of(error);
    read_position = position;
    return false;
  }

 private:
  enum class Form { None, Object, Array };

  // Where the next value lands: nothing yet, a skipped member, or field `index`.
  bool value_expected_for_field(std::size_t& index) {
    if (form_ == Form::Object) {
      if (!current_) return false;
      index = *current_;
      return true;
    }
    index = elements_++;
    return true;
  }

  bool scalar(const std::string& kind, string_t* text) {
    if (skip_depth_ > 0) return true;
    if (depth_ == 0)
      return refuse("invalid type: " + kind + ", expected struct " + std::string(shape_.name));
    std::size_t index = 0;
    if (!value_expected_for_field(index)) return true;  // an unknown member's value
    if (index >= positional_limit()) return refuse("trailing characters");
    if (text == nullptr) return refuse_type(index, kind);
    values_[index] = std::move(*text);
    return true;
  }

  bool open(Form form, const std::string& kind) {
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return true;
    }
    if (depth_ == 0) {
      form_ = form;
      ++depth_;
      return true;
    }
    std::size_t index = 0;
    if (!value_expected_for_field(index)) {
      ++skip_depth_;  // an unknown member's value, skipped however deep it nests
      return true;
    }
    if (index >= positional_limit()) return refuse("trailing characters");
    return refuse_type(index, kind);
  }

  // The fields that exist only by name came later than the reader's own words for a wrong type,
  // and are named as the other faults of their values are.
  bool refuse_type(std::size_t index, const std::string& kind) {
    if (index < shape_.positional) return refuse("invalid type: " + kind + ", expected a string");
    named_fault = true;
    return refuse(invalid_value(shape_.fields[index], "a string"));
  }

  // Fields past the array form's last are reached by name only.
  std::size_t positional_limit() const {
    return form_ == Form::Array ? shape_.positional : shape_.fields.size();
  }

  bool close_skipped() {
    --skip_depth_;
    return true;
  }

  bool refuse(std::string description) {
    fault = std::move(description);
    return false;
  }

  const RecordShape& shape_;
  std::vector<std::optional<std::string>> values_;
  std::vector<bool> seen_;
  Form form_ = Form::None;
  std::size_t depth_ = 0;
  std::size_t skip_depth_ = 0;
  std::size_t elements_ = 0;
  std::optional<std::size_t> current_;
};

}  // namespace

std::string invalid_value(std::string_view field, std::string_view expected) {
  return "invalid value for field `" + std::string(field) + "`, expected " + std::string(expected);
}

std::expected<std::vector<std::optional<std::string>>, std::string> read_record(
    std::string_view json, const RecordShape& shape) {
  // The reader would skip a byte-order mark silently; a manifest must not start with one.
  if (json.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected("byte-order mark before the document" + position_text(json, 3));
  }
  std::size_t consumed = 0;
  const CountingIterator first(json.data(), json.data(), &consumed);
  const CountingIterator last(json.data() + json.size(), json.data(), &consumed);
  RecordReader reader(shape);
  if (Json::sax_parse(first, last, &reader)) return reader.take_values();
  if (reader.named_fault) return std::unexpected(*reader.fault);
  if (reader.fault) return std::unexpected(*reader.fault + position_text(json, consumed));
  if (reader.read_fault) {
    return std::unexpected(*reader.read_fault + position_text(json, reader.read_position));
  }
  return std::unexpected("unreadable JSON" + position_text(json, consumed));
}

}  // namespace vexmo
