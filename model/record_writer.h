#pragma once
// Writes a record or a nested object from its table (model/record_layouts.h).
// The tables are constants, so each record's writer compiles to the same
// straight run of key copies and value writes a hand-written one would be.

#include <cstddef>
#include <limits>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "model/json_writer.h"
#include "model/record_layouts.h"

namespace vexol::model {

// The glue between a table and the writer is forced inline, so what is left
// is the writer's own calls, as a hand-written record would make them.
#define VEXOL_JSON_INLINE [[gnu::always_inline]] inline
#define VEXOL_JSON_LAMBDA __attribute__((always_inline))

template <typename T>
size_t objectRoom(const T& object);
template <typename T>
void writeObject(JsonWriter& w, const T& object);

// Bytes a value takes: exactly at most for numbers, about for text and
// nested objects (escapes may need more; the writer then grows once).
template <Form F, typename T>
inline size_t valueRoom(const T& v) {
    if constexpr (F == Form::Str) {
        return v.size() + 2;
    } else if constexpr (F == Form::Int) {
        return std::numeric_limits<T>::digits10 + 2;  // every digit and a sign
    } else if constexpr (F == Form::NumString) {
        return std::numeric_limits<T>::digits10 + 4;
    } else if constexpr (F == Form::HexString) {
        return 2 * sizeof(T) + 4;
    } else if constexpr (F == Form::BoolWord) {
        return 5;
    } else if constexpr (F == Form::BoolNumber) {
        return 1;
    } else if constexpr (F == Form::General6) {
        return 13;  // -1.23457e+38
    } else if constexpr (F == Form::Fixed1 || F == Form::Fixed4) {
        return 24;  // ordinary magnitudes; the writer makes room for larger ones
    } else if constexpr (F == Form::Object) {
        return objectRoom(v);
    } else {
        size_t n = 2;
        for (const auto& element : v) n += objectRoom(element) + 1;
        return n;
    }
}

template <Form F, typename T>
VEXOL_JSON_INLINE void writeValue(JsonWriter& w, const T& v) {
    if constexpr (F == Form::Str) {
        w.str(v);
    } else if constexpr (F == Form::Int) {
        if constexpr (sizeof(T) == 1)
            w.integer(static_cast<unsigned>(v));
        else
            w.integer(v);
    } else if constexpr (F == Form::NumString) {
        w.numString(v);
    } else if constexpr (F == Form::HexString) {
        w.hexString(v);
    } else if constexpr (F == Form::BoolWord) {
        w.boolWord(v);
    } else if constexpr (F == Form::BoolNumber) {
        w.boolNumber(v);
    } else if constexpr (F == Form::General6) {
        w.general6(v);
    } else if constexpr (F == Form::Fixed1) {
        w.fixed(v, 1);
    } else if constexpr (F == Form::Fixed4) {
        w.fixed(v, 4);
    } else if constexpr (F == Form::Object) {
        writeObject(w, v);
    } else {
        w.ch('[');
        bool first = true;
        for (const auto& element : v) {
            if (!first) w.ch(',');
            first = false;
            writeObject(w, element);
        }
        w.ch(']');
    }
}

// --- walking a table -----------------------------------------------------------
//
// A table is reached through a reference template argument (Layout<T>::table)
// and its parts by constant indices, so every key's text, length and member
// offset are constants where the writer uses them.

template <typename T>
struct IsGroup : std::false_type {};
template <typename Owner, typename T, typename... Fields>
struct IsGroup<Group<Owner, T, Fields...>> : std::true_type {};

template <const auto& Parts>
constexpr auto kIndices = std::make_index_sequence<std::tuple_size_v<std::remove_cvref_t<decltype(Parts)>>>{};

template <const auto& Parts, typename Event, size_t... I>
inline size_t partsRoom(const Event& e, std::index_sequence<I...>) {
    size_t n = 0;
    (
        [&] {
            constexpr auto& part = std::get<I>(Parts);
            using Part = std::remove_cvref_t<decltype(part)>;
            if constexpr (IsGroup<Part>::value)
                n += partsRoom<part.fields>(e, kIndices<part.fields>);  // counted whether written or not
            else
                n += part.prefix.size() + valueRoom<Part::form>(e.*part.member);
        }(),
        ...);
    return n;
}

// Writes the parts; with First, the first key goes without its comma.
template <const auto& Parts, bool First, typename Event, size_t... I>
VEXOL_JSON_INLINE void writeParts(JsonWriter& w, const Event& e, std::index_sequence<I...>) {
    (
        [&]() VEXOL_JSON_LAMBDA {
            constexpr auto& part = std::get<I>(Parts);
            using Part = std::remove_cvref_t<decltype(part)>;
            if constexpr (IsGroup<Part>::value) {
                if (part.present(e)) writeParts<part.fields, false>(w, e, kIndices<part.fields>);
            } else {
                w.rawView(First && I == 0 ? part.prefix.substr(1) : part.prefix);
                writeValue<Part::form>(w, e.*part.member);
            }
        }(),
        ...);
}

// --- nested objects and records --------------------------------------------

template <typename T>
size_t objectRoom(const T& object) {
    return partsRoom<Layout<T>::table.parts>(object, kIndices<Layout<T>::table.parts>);
}

template <typename T>
void writeObject(JsonWriter& w, const T& object) {
    w.ch('{');
    writeParts<Layout<T>::table.parts, true>(w, object, kIndices<Layout<T>::table.parts>);
    w.ch('}');
}

// Room past the last value: the writer asks for a little more than a value
// takes before it writes one.
inline constexpr size_t kRecordSlack = 32;

// The record's line appended to out.
template <typename Event>
VEXOL_JSON_INLINE void writeRecord(std::string& out, const Event& e) {
    static constexpr auto& t = Layout<Event>::table;
    JsonWriter w(out, t.opening.size() + partsRoom<t.parts>(e, kIndices<t.parts>) + kRecordSlack);
    w.rawView(t.opening);
    writeParts<t.parts, false>(w, e, kIndices<t.parts>);
    w.ch('}');
    w.finish();
}

}  // namespace vexol::model
