#pragma once
// Why the administrator-privilege way of switching system sleep failed.
// Thrown by the clamshell controller and carried through co_await.

#include <cstdint>
#include <exception>
#include <string>

namespace tovrin {

class ClamshellError : public std::exception {
public:
    enum class Kind {
        // The command failed; status() is its exit status, -1 when it could
        // not be started.
        commandFailed,
        // The user dismissed the administrator password prompt.
        authorizationCancelled,
    };

    static ClamshellError commandFailed(std::int32_t status);
    static ClamshellError authorizationCancelled();

    Kind kind() const { return kind_; }
    // The exit status of commandFailed; 0 for authorizationCancelled.
    std::int32_t status() const { return status_; }

    // "commandFailed(<status>)" or "authorizationCancelled".
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const ClamshellError& a, const ClamshellError& b)
    {
        return a.kind_ == b.kind_ && a.status_ == b.status_;
    }

private:
    ClamshellError(Kind kind, std::int32_t status);

    Kind kind_;
    std::int32_t status_;
    std::string description_;
};

}  // namespace tovrin
