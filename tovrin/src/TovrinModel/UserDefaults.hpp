#pragma once
// The application's settings store: typed values under text keys.
//
// Every value keeps the type it was written with, so a string "1", the
// integer 1, the double 1.0 and the Boolean true are four different values.
// Readers that ask for one type get nothing back for a value of another
// type. Every write is visible to the next read of any user of the same
// store. Implementations tolerate access from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tovrin {

class UserDefaults {
public:
    using Data = std::vector<std::uint8_t>;
    using StringList = std::vector<std::string>;
    // The alternatives, in this order: string, integer, double, Boolean,
    // binary data, list of strings.
    using Value = std::variant<std::string, std::int64_t, double, bool, Data, StringList>;

    virtual ~UserDefaults() = default;

    // The stored value, or none when the key holds nothing this store can read.
    virtual std::optional<Value> object(std::string_view key) const = 0;
    virtual void setObject(std::string_view key, Value value) = 0;
    virtual void remove(std::string_view key) = 0;

    bool contains(std::string_view key) const;

    // Typed readers: none when the key is absent or holds another type.
    // doubleValue also reads an integer; no other conversion is made.
    std::optional<std::string> stringValue(std::string_view key) const;
    std::optional<std::int64_t> integerValue(std::string_view key) const;
    std::optional<double> doubleValue(std::string_view key) const;
    std::optional<bool> boolValue(std::string_view key) const;
    std::optional<Data> dataValue(std::string_view key) const;
    std::optional<StringList> stringListValue(std::string_view key) const;

    void setString(std::string_view key, std::string value);
    void setInteger(std::string_view key, std::int64_t value);
    void setDouble(std::string_view key, double value);
    void setBool(std::string_view key, bool value);
    void setData(std::string_view key, Data value);
    void setStringList(std::string_view key, StringList value);
};

}  // namespace tovrin
