// Setting values: every value that reaches a plug-in passes coerceValue, which checks it
// against its field's kind and limits and gives the form in which it is stored and handed to
// the plug-in, or a refusal wrapping ErrBadInput that names the field.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/plugin/manifest.h"

namespace rorara::plugin {

// The stored JSON form of a value.
json::Raw EncodeValue(const SettingValue& value);
// A stored form read back: a text, a boolean, a number or a list of texts; none for
// anything else.
std::optional<SettingValue> DecodeStoredValue(const json::Raw& raw);

// The stored form of value for field, none for a secret given as the empty text (the key
// then counts as not set), or the refusal.
rorara::Result<std::optional<SettingValue>> coerceValue(const json::Value& value,
                                                        const SettingField& field);
// The same for a raw JSON value; empty or unreadable text counts as null.
rorara::Result<std::optional<SettingValue>> coerceValue(const json::Raw& value,
                                                        const SettingField& field);

// The field with this key, or null.
const SettingField* FindField(const std::vector<SettingField>& fields, std::string_view key);

// The coerced default of every field whose default is present and gives a value.
Values defaultValues(const std::vector<SettingField>& fields);

// "bad request: KEY is longer than LIMIT bytes" when text is longer.
Error checkLen(std::string_view text, size_t limit, const SettingField& field);

// Kind "pick": a list of non-empty option ids of at most 1024 bytes, at most 200 of them,
// duplicates dropped in order of first appearance.
rorara::Result<std::vector<std::string>> coercePick(const json::Value& value,
                                                    const SettingField& field);

// A JSON number read as a 64-bit float; none for anything else or a number beyond the
// float range.
std::optional<double> toFloat(const json::Value& value);

// The shortest decimal text that reads back as v, in exponent form ("1e+06", "1e-05") when
// the decimal exponent is below -4 or at least 6; "NaN", "+Inf", "-Inf".
std::string bound(double v);

}  // namespace rorara::plugin
