/*
 * Gives typed access to settings on top of two general operations, object and setObject. A read
 * fetches the stored value and passes it on only when it holds the requested type, so a missing
 * key and a value of another type both give none. doubleValue alone converts, accepting a stored
 * integer. A write wraps its argument in a Value of the type it names.
 */
#include "TovrinModel/UserDefaults.hpp"

#include <utility>

namespace tovrin {

namespace {

template <typename T>
std::optional<T> alternative(const std::optional<UserDefaults::Value>& value)
{
    if (!value) {
        return std::nullopt;
    }
    // The held type must match exactly: an integer 1 read as a bool gives none.
    if (const T* held = std::get_if<T>(&*value)) {
        return *held;
    }
    return std::nullopt;
}

}  // namespace

bool UserDefaults::contains(std::string_view key) const
{
    // The type does not matter here, so a typed read can still give none for a contained key.
    return object(key).has_value();
}

std::optional<std::string> UserDefaults::stringValue(std::string_view key) const
{
    return alternative<std::string>(object(key));
}

std::optional<std::int64_t> UserDefaults::integerValue(std::string_view key) const
{
    return alternative<std::int64_t>(object(key));
}

std::optional<double> UserDefaults::doubleValue(std::string_view key) const
{
    // Fetched once, so both attempts look at the same value. A stored 3 reads as 3.0; integers
    // beyond 2^53 may be rounded.
    const auto value = object(key);
    if (auto integer = alternative<std::int64_t>(value)) {
        return static_cast<double>(*integer);
    }
    return alternative<double>(value);
}

std::optional<bool> UserDefaults::boolValue(std::string_view key) const
{
    return alternative<bool>(object(key));
}

std::optional<UserDefaults::Data> UserDefaults::dataValue(std::string_view key) const
{
    return alternative<Data>(object(key));
}

std::optional<UserDefaults::StringList> UserDefaults::stringListValue(std::string_view key) const
{
    return alternative<StringList>(object(key));
}

void UserDefaults::setString(std::string_view key, std::string value)
{
    // Naming the alternative keeps the stored type from depending on implicit conversions.
    setObject(key, Value{std::in_place_type<std::string>, std::move(value)});
}

void UserDefaults::setInteger(std::string_view key, std::int64_t value)
{
    setObject(key, Value{std::in_place_type<std::int64_t>, value});
}

void UserDefaults::setDouble(std::string_view key, double value)
{
    setObject(key, Value{std::in_place_type<double>, value});
}

void UserDefaults::setBool(std::string_view key, bool value)
{
    setObject(key, Value{std::in_place_type<bool>, value});
}

void UserDefaults::setData(std::string_view key, Data value)
{
    setObject(key, Value{std::in_place_type<Data>, std::move(value)});
}

void UserDefaults::setStringList(std::string_view key, StringList value)
{
    setObject(key, Value{std::in_place_type<StringList>, std::move(value)});
}

}  // namespace tovrin
