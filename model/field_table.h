#pragma once
// The vocabulary of the record tables (model/record_layouts.h): each record
// is described once, as its keys in the order its line holds them, each key
// with the member it is written from and its JSON form. The writer
// (model/record_writer.h) and anything that lists the keys (the report's
// cross-check) walk the same tables, so neither repeats the key set.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace vexol::model {

// How a member's value is written.
enum class Form : uint8_t {
    Str,         // "text", escaped
    Int,         // decimal integer; a u8 as a number, not a character
    NumString,   // the decimal digits between double quotes: "3"
    HexString,   // "0x" and lowercase hex digits between double quotes: "0xff"
    BoolWord,    // true / false
    BoolNumber,  // 1 / 0
    General6,    // printf %g: 6 significant digits, trailing zeros dropped
    Fixed1,      // printf %.1f
    Fixed4,      // printf %.4f
    Object,      // a nested object, written from its own table
    Array,       // [objects], each written from the element's table
};

template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};

// Whether a member of type T can be written in form F (checked when the
// table is compiled, so a key cannot be given a form its member does not have).
template <Form F, typename T>
constexpr bool formFits() {
    constexpr bool integer = std::is_integral_v<T> && !std::is_same_v<T, bool>;
    switch (F) {
        case Form::Str: return std::is_same_v<T, std::string>;
        case Form::Int:
        case Form::NumString: return integer;
        case Form::HexString: return integer && std::is_unsigned_v<T>;
        case Form::BoolWord:
        case Form::BoolNumber: return std::is_same_v<T, bool>;
        case Form::General6: return std::is_same_v<T, float>;
        case Form::Fixed1:
        case Form::Fixed4: return std::is_same_v<T, double>;
        case Form::Object: return std::is_class_v<T> && !std::is_same_v<T, std::string> && !IsVector<T>::value;
        case Form::Array: return IsVector<T>::value;
    }
    return false;
}

// One key: its text with the punctuation around it (,"key":), so the writer
// copies it in one piece, and the member it is written from.
template <Form F, typename Owner, typename T>
struct Field {
    static constexpr Form form = F;
    using Value = T;
    std::string_view prefix;
    T Owner::*member;
    constexpr std::string_view key() const { return prefix.substr(2, prefix.size() - 4); }
};

template <Form F, typename Owner, typename T>
constexpr Field<F, Owner, T> field(std::string_view prefix, T Owner::*member) {
    static_assert(formFits<F, T>(), "this form cannot write a member of this type");
    return {prefix, member};
}

// Keys written only when a member is set (not 0, not empty): the key named
// by `when` itself need not be one of them.
template <typename Owner, typename T, typename... Fields>
struct Group {
    std::string_view when;
    T Owner::*member;
    std::tuple<Fields...> fields;
    template <typename Event>
    constexpr bool present(const Event& e) const {
        if constexpr (std::is_same_v<T, std::string>)
            return !(e.*member).empty();
        else
            return e.*member != T{};
    }
};

template <typename Owner, typename T, typename... Fields>
constexpr Group<Owner, T, Fields...> group(std::string_view when, T Owner::*member, Fields... fields) {
    return {when, member, {fields...}};
}

template <typename T>
struct IsTuple : std::false_type {};
template <typename... T>
struct IsTuple<std::tuple<T...>> : std::true_type {};

// A run of shared keys (a std::tuple of keys and groups) spliced into the
// table that uses it, so every table is one flat tuple.
template <typename Part>
constexpr auto spliced(const Part& part) {
    if constexpr (IsTuple<Part>::value)
        return std::apply([](const auto&... p) { return std::tuple_cat(spliced(p)...); }, part);
    else
        return std::tuple<Part>{part};
}

// A record's or a nested object's whole table: what opens the line
// ({"type":"kernel_event" for a record, { for a nested object, whose first
// key then goes without its comma) and its keys and groups, in order.
template <typename Parts>
struct Table {
    std::string_view opening;
    Parts parts;
    // The record type, empty for a nested object.
    constexpr std::string_view type() const {
        return opening.size() > 1 ? opening.substr(9, opening.size() - 10) : std::string_view{};
    }
};

// The table opened by `opening`, with parts: keys, groups and runs of them.
template <typename... Parts>
constexpr auto makeTable(std::string_view opening, const Parts&... parts) {
    auto flat = std::tuple_cat(spliced(parts)...);
    return Table<decltype(flat)>{opening, flat};
}

// Layout<T>::table is the table of record or nested object T
// (model/record_layouts.h).
template <typename T>
struct Layout;

}  // namespace vexol::model

// A key named like the member it is written from, so the two never differ.
// Used inside a Layout specialisation, where Record names the struct.
#define VEXOL_KEY(form, member) \
    ::vexol::model::field<::vexol::model::Form::form>(",\"" #member "\":", &Record::member)
// Keys written only when `member` is set.
#define VEXOL_KEYS_WHEN(member, ...) ::vexol::model::group(#member, &Record::member, __VA_ARGS__)
// The opening of a record of the given type.
#define VEXOL_RECORD_TYPE(type) "{\"type\":\"" #type "\""
