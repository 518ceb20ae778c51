// Templates of the record binding; included at the end of json.h.
#pragma once

#include "internal/base/json.h"

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace rorara::json {
namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class Cmp, class A>
struct IsStringMap<std::map<std::string, T, Cmp, A>> : std::true_type {};
template <class F>
struct IsRest : std::false_type {};
template <class C>
struct IsRest<RestDef<C>> : std::true_type {};

// Letter-case-insensitive key match, as Go's decoder folds keys.
bool EqualFoldKey(std::string_view a, std::string_view b);
bool ParseInt64(std::string_view literal, int64_t& out);
bool ParseUint64(std::string_view literal, uint64_t& out);
bool ParseDouble(std::string_view literal, double& out);
// Puts a member into an Extra, replacing one with the same key.
void SetExtra(Extra& extra, std::string_view key, std::string_view raw);
Error UnknownField(std::string_view key);
bool IsNumberLiteral(std::string_view text);
Error InvalidNumberString(std::string_view text);

template <class T>
constexpr std::string_view TypeName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>) {
      if constexpr (sizeof(T) == 1)
        return "int8";
      else if constexpr (sizeof(T) == 2)
        return "int16";
      else if constexpr (sizeof(T) == 4)
        return "int32";
      else
        return "int64";
    } else {
      if constexpr (sizeof(T) == 1)
        return "uint8";
      else if constexpr (sizeof(T) == 2)
        return "uint16";
      else if constexpr (sizeof(T) == 4)
        return "uint32";
      else
        return "uint64";
    }
  } else if constexpr (std::is_same_v<T, float>) {
    return "float32";
  } else if constexpr (std::is_floating_point_v<T>) {
    return "float64";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, Number>) {
    return "number";
  } else if constexpr (IsVector<T>::value) {
    return "array";
  } else if constexpr (IsStringMap<T>::value) {
    return "map";
  } else {
    return "object";
  }
}

template <class T>
bool IsEmptyValue(const T& v) {
  if constexpr (HasCodec<T>) {
    if constexpr (requires { Codec<T>::IsEmpty(v); }) {
      return Codec<T>::IsEmpty(v);
    } else {
      return false;
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, Number> || std::is_same_v<T, Raw>) {
    return v.text.empty();
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (IsVector<T>::value || IsStringMap<T>::value) {
    return v.empty();
  } else {
    return false;  // records are never empty
  }
}

// A field table given as a record's inline JsonFields().
template <class T>
struct InlineFields {
  static constexpr auto kValue = T::JsonFields();
};

// The static description of a record: its field table, keys and per-field decoders.
template <class T, const auto& kFields>
struct RecordInfo {
  using Fields = std::remove_cvref_t<decltype(kFields)>;
  static constexpr size_t kCount = std::tuple_size_v<Fields>;
  using Decoder = Error (*)(const Value&, T&, DecodeState&);

  template <size_t I>
  static constexpr bool IsRestAt() {
    return IsRest<std::remove_cvref_t<std::tuple_element_t<I, Fields>>>::value;
  }

  template <size_t I>
  static Error DecodeField(const Value& v, T& out, DecodeState& st) {
    if constexpr (IsRestAt<I>()) {
      return {};
    } else {
      constexpr auto f = std::get<I>(kFields);
      return DecodeInto(v, out.*(f.member), st);
    }
  }

  template <size_t... I>
  static constexpr std::array<std::string_view, kCount> MakeKeys(std::index_sequence<I...>) {
    return {KeyAt<I>()...};
  }
  template <size_t I>
  static constexpr std::string_view KeyAt() {
    if constexpr (IsRestAt<I>()) {
      return {};
    } else {
      return std::get<I>(kFields).key;
    }
  }
  template <size_t... I>
  static constexpr std::array<Decoder, kCount> MakeDecoders(std::index_sequence<I...>) {
    return {&DecodeField<I>...};
  }
  template <size_t... I>
  static constexpr int FindRest(std::index_sequence<I...>) {
    int at = -1;
    ((at = (at < 0 && IsRestAt<I>()) ? int(I) : at), ...);
    return at;
  }

  static constexpr std::array<std::string_view, kCount> kKeys =
      MakeKeys(std::make_index_sequence<kCount>());
  static constexpr std::array<Decoder, kCount> kDecoders =
      MakeDecoders(std::make_index_sequence<kCount>());
  static constexpr int kRest = FindRest(std::make_index_sequence<kCount>());

  // The field a key names: exact match first (starting where the last match left off, as
  // documents are usually in declared order), then regardless of letter case.
  static int Lookup(std::string_view key, size_t hint) {
    for (size_t n = 0; n < kCount; ++n) {
      size_t i = hint + n;
      if (i >= kCount) i -= kCount;
      if (int(i) != kRest && kKeys[i] == key) return int(i);
    }
    for (size_t i = 0; i < kCount; ++i) {
      if (int(i) != kRest && EqualFoldKey(kKeys[i], key)) return int(i);
    }
    return -1;
  }
};

// The members of a record alone, inside an object the caller has begun (for an entry point
// that writes keys of its own around them).
template <class T, const auto& kFields>
Error EncodeMembers(Writer& w, const T& v) {
  Error err;
  auto one = [&](const auto& f) {
    if (err) return;
    using F = std::decay_t<decltype(f)>;
    if constexpr (IsRest<F>::value) {
      for (const auto& [key, raw] : (v.*(f.member)).members) {
        w.Key(key);
        if ((err = w.RawValue(raw.text))) return;
      }
    } else {
      const auto& m = v.*(f.member);
      if ((f.flags & kOmitEmpty) && IsEmptyValue(m)) return;
      w.Key(f.key);
      err = EncodeInto(w, m);
    }
  };
  std::apply([&](const auto&... f) { (one(f), ...); }, kFields);
  return err;
}

template <class T, const auto& kFields>
Error EncodeRecord(Writer& w, const T& v) {
  w.BeginObject();
  RETURN_IF_ERROR((EncodeMembers<T, kFields>(w, v)));
  w.EndObject();
  return {};
}

template <class T, const auto& kFields>
Error DecodeRecord(const Value& v, T& out, DecodeState& st) {
  using Info = RecordInfo<T, kFields>;
  if (v.IsNull()) return {};
  if (!v.IsObject()) {
    st.WrongType(v, TypeName<T>());
    return {};
  }
  size_t hint = 0;
  for (Member m : v.members()) {
    int i = Info::Lookup(m.key, hint);
    if (i >= 0) {
      st.PushKey(Info::kKeys[size_t(i)]);
      Error err = Info::kDecoders[size_t(i)](m.value, out, st);
      st.Pop();
      if (err) return err;
      hint = size_t(i) + 1;
    } else if constexpr (Info::kRest >= 0) {
      constexpr auto rest = std::get<size_t(Info::kRest)>(kFields);
      SetExtra(out.*(rest.member), m.key, m.value.raw());
    } else if (st.options().strict) {
      return UnknownField(m.key);
    }
  }
  return {};
}

}  // namespace detail

template <class T>
Error EncodeInto(Writer& w, const T& v) {
  if constexpr (HasCodec<T>) {
    return Codec<T>::Encode(w, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>) {
      w.Int(int64_t(v));
    } else {
      w.Uint(uint64_t(v));
    }
  } else if constexpr (std::is_same_v<T, float>) {
    return w.Float(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    return w.Double(double(v));
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, Number>) {
    return w.NumberLiteral(v.text);
  } else if constexpr (std::is_same_v<T, Raw>) {
    return w.RawValue(v.text);
  } else if constexpr (detail::IsOptional<T>::value) {
    if (!v) {
      w.Null();
      return {};
    }
    return EncodeInto(w, *v);
  } else if constexpr (detail::IsVector<T>::value) {
    w.BeginArray();
    for (const auto& item : v) RETURN_IF_ERROR(EncodeInto(w, item));
    w.EndArray();
  } else if constexpr (detail::IsStringMap<T>::value) {
    w.BeginObject();  // std::map iterates its keys in byte order, as Go sorts them
    for (const auto& [key, item] : v) {
      w.Key(key);
      RETURN_IF_ERROR(EncodeInto(w, item));
    }
    w.EndObject();
  } else if constexpr (BoundRecord<T>) {
    return JsonEncode(w, v, RecordTag<T>{});  // defined where the record's table is
  } else if constexpr (Record<T>) {
    return detail::EncodeRecord<T, detail::InlineFields<T>::kValue>(w, v);
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this type: add a field table or a Codec");
  }
  return {};
}

template <class T>
Error DecodeInto(const Value& v, T& out, DecodeState& st) {
  if constexpr (HasCodec<T>) {
    return Codec<T>::Decode(v, out, st);
  } else if constexpr (std::is_same_v<T, Raw>) {
    out.text.assign(v.raw());
  } else if constexpr (detail::IsOptional<T>::value) {
    if (v.IsNull()) {
      out.reset();
      return {};
    }
    if (!out) out.emplace();
    return DecodeInto(v, *out, st);
  } else if constexpr (detail::IsVector<T>::value) {
    if (v.IsNull()) {
      out.clear();
    } else if (!v.IsArray()) {
      st.WrongType(v, detail::TypeName<T>());
    } else {
      out.clear();
      out.resize(v.size());
      size_t i = 0;
      for (Value item : v.items()) {
        st.PushIndex(i);
        Error err = DecodeInto(item, out[i], st);
        st.Pop();
        if (err) return err;
        ++i;
      }
    }
  } else if constexpr (detail::IsStringMap<T>::value) {
    if (v.IsNull()) {
      out.clear();
    } else if (!v.IsObject()) {
      st.WrongType(v, detail::TypeName<T>());
    } else {
      for (Member m : v.members()) {
        typename T::mapped_type item{};
        st.PushKey(m.key);
        Error err = DecodeInto(m.value, item, st);
        st.Pop();
        if (err) return err;
        out.insert_or_assign(std::string(m.key), std::move(item));
      }
    }
  } else if constexpr (BoundRecord<T>) {
    return JsonDecode(v, out, st, RecordTag<T>{});
  } else if constexpr (Record<T>) {
    return detail::DecodeRecord<T, detail::InlineFields<T>::kValue>(v, out, st);
  } else if (v.IsNull()) {
    // null leaves a scalar as it was
  } else if constexpr (std::is_same_v<T, bool>) {
    if (v.IsBool()) {
      out = v.AsBool();
    } else {
      st.WrongType(v, "bool");
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (v.IsString()) {
      out.assign(v.String());
    } else {
      st.WrongType(v, "string");
    }
  } else if constexpr (std::is_same_v<T, Number>) {
    if (v.IsNumber()) {
      out.text.assign(v.NumberText());
    } else if (v.IsString()) {
      if (!detail::IsNumberLiteral(v.String())) return detail::InvalidNumberString(v.String());
      out.text.assign(v.String());
    } else {
      st.WrongType(v, "number");
    }
  } else if constexpr (std::is_integral_v<T>) {
    bool ok = false;
    if (v.IsNumber()) {
      if constexpr (std::is_signed_v<T>) {
        int64_t x;
        ok = detail::ParseInt64(v.NumberText(), x) && x >= std::numeric_limits<T>::min() &&
             x <= std::numeric_limits<T>::max();
        if (ok) out = T(x);
      } else {
        uint64_t x;
        ok = detail::ParseUint64(v.NumberText(), x) && x <= std::numeric_limits<T>::max();
        if (ok) out = T(x);
      }
    }
    if (!ok) st.WrongType(v, detail::TypeName<T>());
  } else if constexpr (std::is_floating_point_v<T>) {
    double x;
    bool ok = v.IsNumber() && detail::ParseDouble(v.NumberText(), x);
    if constexpr (std::is_same_v<T, float>) {
      ok = ok && !(x > double(std::numeric_limits<float>::max()) ||
                   x < -double(std::numeric_limits<float>::max()));
    }
    if (ok) {
      out = T(x);
    } else {
      st.WrongType(v, detail::TypeName<T>());
    }
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this type: add a field table or a Codec");
  }
  return {};
}

template <class T>
Result<std::string> Encode(const T& v, const EncodeOptions& options) {
  Writer w(options);
  RETURN_IF_ERROR(EncodeInto(w, v));
  std::string out = w.Take();
  if (options.trailing_newline) out.push_back('\n');
  return out;
}

template <class T>
Error DecodeValue(const Value& v, T& out, const DecodeOptions& options) {
  DecodeState st(options);
  RETURN_IF_ERROR(DecodeInto(v, out, st));
  return st.first_type_error();
}

template <class T>
Error Decode(std::string_view text, T& out, const DecodeOptions& options) {
  detail::DocData data;
  RETURN_IF_ERROR(detail::ParseInto(text, options.parse, data));
  DecodeState st(options);
  RETURN_IF_ERROR(DecodeInto(Value::RootOf(&data), out, st));
  return st.first_type_error();
}

}  // namespace rorara::json
