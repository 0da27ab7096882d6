#pragma once
// The record tables as plain lists of keys, for code that reads the format
// rather than writing it: the table dump behind the report's cross-check.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "model/record_layouts.h"

namespace vexol::model {

struct KeyInfo {
    std::string_view key;
    Form form;
    std::string_view valueType;  // i32, u64, f32, bool, str, object, array ...
    std::string_view when;       // the member that must be set for the key to be written; empty: always
    std::string_view object;     // the nested object's name (Object, Array)
};

// The form as the dump names it.
constexpr std::string_view formName(Form form) {
    switch (form) {
        case Form::Str: return "str";
        case Form::Int: return "int";
        case Form::NumString: return "num-string";
        case Form::HexString: return "hex-string";
        case Form::BoolWord: return "bool-word";
        case Form::BoolNumber: return "bool-number";
        case Form::General6: return "general";
        case Form::Fixed1: return "fixed1";
        case Form::Fixed4: return "fixed4";
        case Form::Object: return "object";
        case Form::Array: return "array";
    }
    return "?";
}

template <typename T>
constexpr std::string_view valueTypeName() {
    if constexpr (std::is_same_v<T, bool>) return "bool";
    else if constexpr (std::is_same_v<T, float>) return "f32";
    else if constexpr (std::is_same_v<T, double>) return "f64";
    else if constexpr (std::is_same_v<T, std::string>) return "str";
    else if constexpr (IsVector<T>::value) return "array";
    else if constexpr (std::is_class_v<T>) return "object";
    else if constexpr (std::is_same_v<T, int8_t>) return "i8";
    else if constexpr (std::is_same_v<T, uint8_t>) return "u8";
    else if constexpr (std::is_same_v<T, int16_t>) return "i16";
    else if constexpr (std::is_same_v<T, uint16_t>) return "u16";
    else if constexpr (std::is_same_v<T, int32_t>) return "i32";
    else if constexpr (std::is_same_v<T, uint32_t>) return "u32";
    else if constexpr (std::is_same_v<T, int64_t>) return "i64";
    else if constexpr (std::is_same_v<T, uint64_t>) return "u64";
    else static_assert(sizeof(T) == 0, "no name for this member type");
}

template <typename T>
constexpr std::string_view objectName() {
    if constexpr (IsVector<T>::value)
        return Layout<typename T::value_type>::name;
    else if constexpr (std::is_class_v<T> && !std::is_same_v<T, std::string>)
        return Layout<T>::name;
    else
        return {};
}

template <Form F, typename Owner, typename T>
void appendKeys(std::vector<KeyInfo>& out, const Field<F, Owner, T>& f, std::string_view when) {
    out.push_back({f.key(), F, valueTypeName<T>(), when, objectName<T>()});
}
template <typename... Parts>
void appendKeys(std::vector<KeyInfo>& out, const std::tuple<Parts...>& parts, std::string_view when);
template <typename Owner, typename T, typename... Fields>
void appendKeys(std::vector<KeyInfo>& out, const Group<Owner, T, Fields...>& g, std::string_view) {
    appendKeys(out, g.fields, g.when);
}
template <typename... Parts>
void appendKeys(std::vector<KeyInfo>& out, const std::tuple<Parts...>& parts, std::string_view when) {
    std::apply([&](const auto&... p) { (appendKeys(out, p, when), ...); }, parts);
}

// The keys of record or nested object T, in the order its line holds them
// ("type" not included).
template <typename T>
std::vector<KeyInfo> keysOf() {
    std::vector<KeyInfo> out;
    appendKeys(out, Layout<T>::table.parts, {});
    return out;
}

}  // namespace vexol::model
