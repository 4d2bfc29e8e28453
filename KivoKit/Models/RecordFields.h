#pragma once

// A record's wire fields, listed once in a table that both directions read: decoding reads the fields in the
// table's order by the rules of Decoding.h, encoding writes them and leaves absent optional fields out. So a
// key is spelled in one place, and the two directions cannot disagree on a key, a type or a presence.
//
//   constexpr auto fields = std::tuple{
//       Json::field("id", &Session::id),             // QString: a required text
//       Json::field("metadata", &Session::metadata), // std::optional<QString>: an optional text
//   };
//   Session session;
//   Json::readFields(Json::ObjectReader(json, path), session, fields);
//   nlohmann::json object = Json::writeFields(session, fields);
//
// or, for a record whose fromJson and toJson do nothing else, KIVOKIT_RECORD_CODED_BY(Session, fields) in its
// source file.
//
// A field's coding follows from its member's type: QString, std::int64_t, bool, double, QStringList, a record
// type (one with `static T fromJson(json, path)` and `toJson()`), a std::vector or a std::map keyed by
// QString of records. A plain member is required, a std::optional one optional. `.required()` makes an
// optional member required on the wire (present after every decoding), `.as(key)` reads and writes it under
// another key, and `field(key, member, read, write)` gives one field its own coding of the (optional's)
// value.

#include "KivoKit/Models/Decoding.h"

#include <QStringList>

#include <map>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace KivoKit::Json {

namespace detail {

template <typename T> struct Optional : std::false_type { using Value = T; };
template <typename T> struct Optional<std::optional<T>> : std::true_type { using Value = T; };

template <typename T> struct Vector : std::false_type {};
template <typename T> struct Vector<std::vector<T>> : std::true_type {};

template <typename T> struct MapByText : std::false_type {};
template <typename T> struct MapByText<std::map<QString, T>> : std::true_type {};

// The coding a member's type implies.
struct ByType {
    template <typename T> static T read(const nlohmann::json& value, const CodingPath& path) {
        if constexpr (std::is_same_v<T, QString>)
            return readString(value, path);
        else if constexpr (std::is_same_v<T, std::int64_t>)
            return readInt64(value, path);
        else if constexpr (std::is_same_v<T, bool>)
            return readBool(value, path);
        else if constexpr (std::is_same_v<T, double>)
            return readDouble(value, path);
        else if constexpr (std::is_same_v<T, QStringList>)
            return readStringList(value, path);
        else if constexpr (Vector<T>::value)
            return readArray(value, path, &T::value_type::fromJson);
        else if constexpr (MapByText<T>::value)
            return readMap(value, path, &T::mapped_type::fromJson);
        else
            return T::fromJson(value, path);
    }

    template <typename T> static nlohmann::json write(const T& value) {
        if constexpr (std::is_same_v<T, QString>) {
            return text(value);
        } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, bool> ||
                             std::is_same_v<T, double>) {
            return value;
        } else if constexpr (std::is_same_v<T, QStringList> || Vector<T>::value) {
            nlohmann::json array = nlohmann::json::array();
            for (const auto& element : value)
                array.push_back(write(element));
            return array;
        } else if constexpr (MapByText<T>::value) {
            nlohmann::json object = nlohmann::json::object();
            for (const auto& [key, element] : value)
                object[key.toStdString()] = write(element);
            return object;
        } else {
            return value.toJson();
        }
    }
};

// A coding of its own: `read(json, path)` gives the value, `write(value)` its JSON.
template <typename Read, typename Write> struct Custom {
    Read reader;
    Write writer;

    template <typename T> T read(const nlohmann::json& value, const CodingPath& path) const {
        return reader(value, path);
    }
    template <typename T> nlohmann::json write(const T& value) const { return writer(value); }
};

} // namespace detail

template <typename Record, typename Member, typename Coding = detail::ByType> struct Field {
    using Value = typename detail::Optional<Member>::Value;
    static constexpr bool optionalMember = detail::Optional<Member>::value;

    const char* key;
    Member Record::*member;
    bool requiredOnWire = !optionalMember;
    Coding coding{};

    // The same member required on the wire: a missing key or null fails the record.
    constexpr Field required() const {
        Field f = *this;
        f.requiredOnWire = true;
        return f;
    }
    // The same member under another key.
    constexpr Field as(const char* otherKey) const {
        Field f = *this;
        f.key = otherKey;
        return f;
    }
};

template <typename Record, typename Member>
constexpr Field<Record, Member> field(const char* key, Member Record::*member) {
    return {key, member};
}

template <typename Record, typename Member, typename Read, typename Write>
constexpr auto field(const char* key, Member Record::*member, Read read, Write write) {
    using Coding = detail::Custom<Read, Write>;
    return Field<Record, Member, Coding>{key, member, !detail::Optional<Member>::value, Coding{read, write}};
}

// The table with the field under `key` changed by `change` (a function of one field giving a field of the
// same type); the other fields as they are.
template <typename... Fields, typename Change>
constexpr std::tuple<Fields...> changing(const std::tuple<Fields...>& fields, std::string_view key,
                                         Change change) {
    return std::apply(
        [&](const Fields&... f) {
            return std::tuple<Fields...>{(std::string_view(f.key) == key ? change(f) : f)...};
        },
        fields);
}

// Reads every field of the table into `record`, in the table's order; throws DecodingError for the first
// field that does not decode.
template <typename Record, typename... Fields>
void readFields(const ObjectReader& reader, Record& record, const std::tuple<Fields...>& fields) {
    std::apply(
        [&](const Fields&... f) {
            (
                [&](const auto& one) {
                    using F = std::decay_t<decltype(one)>;
                    using Value = typename F::Value;
                    const auto read = [&one](const nlohmann::json& value, const CodingPath& path) {
                        return one.coding.template read<Value>(value, path);
                    };
                    if (one.requiredOnWire)
                        record.*one.member = reader.required(one.key, read);
                    else if constexpr (F::optionalMember)
                        record.*one.member = reader.optional(one.key, read);
                }(f),
                ...);
        },
        fields);
}

// The record's JSON object: every field of the table, absent optional ones left out.
template <typename Record, typename... Fields>
nlohmann::json writeFields(const Record& record, const std::tuple<Fields...>& fields) {
    ObjectWriter writer;
    std::apply(
        [&](const Fields&... f) {
            (
                [&](const auto& one) {
                    using F = std::decay_t<decltype(one)>;
                    using Value = typename F::Value;
                    const auto& member = record.*one.member;
                    if constexpr (F::optionalMember) {
                        if (member)
                            writer.set(one.key, one.coding.template write<Value>(*member));
                    } else {
                        writer.set(one.key, one.coding.template write<Value>(member));
                    }
                }(f),
                ...);
        },
        fields);
    return writer.take();
}

} // namespace KivoKit::Json

// Defines `Record::fromJson(json, path)` and `Record::toJson()` by the table `fields`. Inside the record's
// own member functions, so that a table may name private members and a record may have a private constructor.
#define KIVOKIT_RECORD_CODED_BY(Record, fields)                                                              \
    Record Record::fromJson(const nlohmann::json& json, const ::KivoKit::CodingPath& path) {                 \
        Record record;                                                                                       \
        ::KivoKit::Json::readFields(::KivoKit::Json::ObjectReader(json, path), record, fields);              \
        return record;                                                                                       \
    }                                                                                                        \
    nlohmann::json Record::toJson() const {                                                                  \
        return ::KivoKit::Json::writeFields(*this, fields);                                                  \
    }
