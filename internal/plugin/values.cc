#include "internal/plugin/values.h"

#include <charconv>
#include <cmath>
#include <set>
#include <variant>

#include "internal/base/format.h"
#include "internal/base/time.h"

namespace rorara::plugin {
namespace {

constexpr size_t kTextBytes = 1024;
constexpr size_t kPathBytes = 4096;
constexpr size_t kSecretBytes = 4096;
constexpr size_t kDurationBytes = 64;
constexpr size_t kPickEntries = 200;
constexpr size_t kPickEntryBytes = 1024;

using Coerced = rorara::Result<std::optional<SettingValue>>;

Error Refuse(std::string_view rest) { return Errorf("{}: {}", ErrBadInput, rest); }

std::string Q(std::string_view s) { return Quote(s); }

Coerced CoerceText(const json::Value& v, const SettingField& f, size_t limit) {
  if (!v.IsString()) return Refuse(Q(f.key) + " must be text");
  const std::string text(v.String());
  RETURN_IF_ERROR(checkLen(text, limit, f));
  return std::optional<SettingValue>(text);
}

Coerced CoerceNumber(double x, const SettingField& f) {
  if (std::isnan(x) || std::isinf(x)) {
    if (!f.min && !f.max) return Refuse(Q(f.key) + " must be a finite number, not " + bound(x));
    return Refuse(Q(f.key) + " must be between real bounds, not " + bound(x));
  }
  if (f.min && f.max) {
    if (x < *f.min || x > *f.max) {
      return Refuse(Q(f.key) + " must be between " + bound(*f.min) + " and " + bound(*f.max));
    }
  } else if (f.min && x < *f.min) {
    return Refuse(Q(f.key) + " must be at least " + bound(*f.min));
  } else if (f.max && x > *f.max) {
    return Refuse(Q(f.key) + " must be at most " + bound(*f.max));
  }
  return std::optional<SettingValue>(x);
}

}  // namespace

json::Raw EncodeValue(const SettingValue& value) {
  json::Writer w;
  if (const auto* s = std::get_if<std::string>(&value)) {
    w.String(*s);
  } else if (const auto* b = std::get_if<bool>(&value)) {
    w.Bool(*b);
  } else if (const auto* d = std::get_if<double>(&value)) {
    if (w.Double(*d)) return json::Raw{"null"};  // coercion keeps numbers finite
  } else {
    w.BeginArray();
    for (const std::string& item : std::get<std::vector<std::string>>(value)) w.String(item);
    w.EndArray();
  }
  return json::Raw{w.Take()};
}

std::optional<SettingValue> DecodeStoredValue(const json::Raw& raw) {
  rorara::Result<json::Document> doc = json::Document::Parse(raw.text);
  if (!doc.ok()) return std::nullopt;
  const json::Value v = doc->root();
  if (v.IsString()) return SettingValue(std::string(v.String()));
  if (v.IsBool()) return SettingValue(v.AsBool());
  if (std::optional<double> d = toFloat(v)) return SettingValue(*d);
  if (v.IsArray()) {
    std::vector<std::string> items;
    for (json::Value item : v.items()) {
      if (!item.IsString()) return std::nullopt;
      items.emplace_back(item.String());
    }
    return SettingValue(std::move(items));
  }
  return std::nullopt;
}

Error checkLen(std::string_view text, size_t limit, const SettingField& field) {
  if (text.size() <= limit) return {};
  return Refuse(fmt::format("{} is longer than {} bytes", Q(field.key), limit));
}

std::optional<double> toFloat(const json::Value& value) {
  if (!value.IsNumber()) return std::nullopt;
  return value.Double();
}

std::string bound(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view s(buf, size_t(sci.ptr - buf));
  const size_t e = s.find('e');
  const int exp = std::stoi(std::string(s.substr(e + 1)));
  if (exp < -4 || exp >= 6) return std::string(s);  // "1e+06", "1.5e-05"
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, size_t(fixed.ptr - buf));
}

rorara::Result<std::vector<std::string>> coercePick(const json::Value& value,
                                                    const SettingField& field) {
  if (!value.IsArray()) return Refuse(Q(field.key) + " must be a list of option ids");
  if (value.size() > kPickEntries) {
    return Refuse(fmt::format("{} holds more than {} entries", Q(field.key), kPickEntries));
  }
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (json::Value item : value.items()) {
    if (!item.IsString() || item.String().empty()) {
      return Refuse("every entry of " + Q(field.key) + " must be a non-empty option id");
    }
    RETURN_IF_ERROR(checkLen(item.String(), kPickEntryBytes, field));
    if (seen.insert(std::string(item.String())).second) out.emplace_back(item.String());
  }
  return out;
}

Coerced coerceValue(const json::Value& v, const SettingField& f) {
  const std::string& kind = f.kind;
  if (kind == "bool") {
    if (!v.IsBool()) return Refuse(Q(f.key) + " must be true or false");
    return std::optional<SettingValue>(v.AsBool());
  }
  if (kind == "text") return CoerceText(v, f, kTextBytes);
  if (kind == "path") return CoerceText(v, f, kPathBytes);
  if (kind == "secret") {
    if (!v.IsString()) return Refuse(Q(f.key) + " must be text");
    if (v.String().empty()) return std::optional<SettingValue>();
    return CoerceText(v, f, kSecretBytes);
  }
  if (kind == "duration") {
    if (!v.IsString()) return Refuse(Q(f.key) + " must be a duration such as " + Q("30s"));
    const std::string text(v.String());
    RETURN_IF_ERROR(checkLen(text, kDurationBytes, f));
    if (!ParseDuration(text).ok()) {
      return Refuse(Q(f.key) + " must be a duration such as " + Q("30s") + ", not " + Q(text));
    }
    return std::optional<SettingValue>(text);
  }
  if (kind == "choice") {
    if (!v.IsString()) return Refuse(Q(f.key) + " must be one of its choices");
    const std::string text(v.String());
    for (const Choice& c : f.choices) {
      if (c.value == text) return std::optional<SettingValue>(text);
    }
    return Refuse(Q(text) + " is not a choice of " + Q(f.key));
  }
  if (kind == "number") {
    std::optional<double> x = toFloat(v);
    if (!x) return Refuse(Q(f.key) + " must be a number");
    return CoerceNumber(*x, f);
  }
  if (kind == "pick") {
    ASSIGN_OR_RETURN(std::vector<std::string> list, coercePick(v, f));
    return std::optional<SettingValue>(std::move(list));
  }
  return Refuse(Q(f.key) + " has kind " + Q(kind) + ", which the runtime does not know");
}

Coerced coerceValue(const json::Raw& value, const SettingField& field) {
  if (value.text.empty()) return coerceValue(json::Value(), field);
  rorara::Result<json::Document> doc = json::Document::Parse(value.text);
  if (!doc.ok()) return coerceValue(json::Value(), field);
  return coerceValue(doc->root(), field);
}

const SettingField* FindField(const std::vector<SettingField>& fields, std::string_view key) {
  for (const SettingField& f : fields) {
    if (f.key == key) return &f;
  }
  return nullptr;
}

Values defaultValues(const std::vector<SettingField>& fields) {
  Values out;
  for (const SettingField& f : fields) {
    if (f.default_value.text.empty()) continue;
    Coerced v = coerceValue(f.default_value, f);
    if (v.ok() && v->has_value()) out[f.key] = **v;
  }
  return out;
}

}  // namespace rorara::plugin
