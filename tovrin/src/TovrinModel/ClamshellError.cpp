/*
 * Builds the two kinds of clamshell failure through named factories over a private constructor.
 */
#include "TovrinModel/ClamshellError.hpp"

#include <fmt/format.h>

namespace tovrin {

// The text is formatted here once, so what() only hands out a pointer and can be noexcept.
ClamshellError::ClamshellError(Kind kind, std::int32_t status)
    : kind_(kind)
    , status_(status)
    , description_(kind == Kind::commandFailed ? fmt::format("commandFailed({})", status)
                                               : std::string("authorizationCancelled"))
{
}

ClamshellError ClamshellError::commandFailed(std::int32_t status)
{
    return ClamshellError(Kind::commandFailed, status);
}

ClamshellError ClamshellError::authorizationCancelled()
{
    return ClamshellError(Kind::authorizationCancelled, 0);
}

}  // namespace tovrin
