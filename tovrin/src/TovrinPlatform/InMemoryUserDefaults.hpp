#pragma once
// A user-defaults store that lives in memory only; for tests and for
// facilities that must not touch the user's settings.

#include "TovrinModel/UserDefaults.hpp"

#include <map>
#include <mutex>

namespace tovrin {

class InMemoryUserDefaults final : public UserDefaults {
public:
    std::optional<Value> object(std::string_view key) const override;
    void setObject(std::string_view key, Value value) override;
    void remove(std::string_view key) override;

private:
    mutable std::mutex mutex_;
    std::map<std::string, Value, std::less<>> values_;
};

}  // namespace tovrin
