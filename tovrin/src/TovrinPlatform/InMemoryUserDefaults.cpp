/*
 * Keeps settings in a map behind one mutex, which each method holds throughout, so calls from
 * several threads do not interleave and a read returns its own copy.
 */
#include "TovrinPlatform/InMemoryUserDefaults.hpp"

#include <utility>

namespace tovrin {

std::optional<UserDefaults::Value> InMemoryUserDefaults::object(std::string_view key) const
{
    std::lock_guard lock(mutex_);
    if (auto found = values_.find(key); found != values_.end()) {
        return found->second;
    }
    return std::nullopt;
}

void InMemoryUserDefaults::setObject(std::string_view key, Value value)
{
    std::lock_guard lock(mutex_);
    values_.insert_or_assign(std::string(key), std::move(value));
}

void InMemoryUserDefaults::remove(std::string_view key)
{
    std::lock_guard lock(mutex_);
    // Removing an absent key does nothing.
    if (auto found = values_.find(key); found != values_.end()) {
        values_.erase(found);
    }
}

}  // namespace tovrin
