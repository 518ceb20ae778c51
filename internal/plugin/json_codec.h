// Records of the plug-in framework keep their JSON field tables in .cc files: the header
// declares `static constexpr auto JsonFields();` in the record and the codec with
// RORARA_PLUGIN_DECLARE_JSON; the .cc defines JsonFields and then RORARA_PLUGIN_DEFINE_JSON.
#pragma once

#include "internal/base/json.h"

#define RORARA_PLUGIN_DECLARE_JSON(T)                                       \
  template <>                                                               \
  struct rorara::json::Codec<T> {                                           \
    static ::rorara::Error Encode(Writer& w, const T& v);                   \
    static ::rorara::Error Decode(const Value& v, T& out, DecodeState& st); \
  }

#define RORARA_PLUGIN_DEFINE_JSON(T)                                                        \
  ::rorara::Error rorara::json::Codec<T>::Encode(Writer& w, const T& v) {                   \
    return detail::EncodeRecord(w, v);                                                      \
  }                                                                                         \
  ::rorara::Error rorara::json::Codec<T>::Decode(const Value& v, T& out, DecodeState& st) { \
    return detail::DecodeRecord(v, out, st);                                                \
  }
