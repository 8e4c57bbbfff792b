#pragma once
// The check that turns a typed relay address into the relay's origin: an
// HTTPS URL with a host, an optional port and nothing else.

#include <string_view>

#include <QUrl>
#include <tl/expected.hpp>

#include "TovrinLink/LinkError.hpp"

namespace tovrin::RelayAddress {

// Blanks and line breaks around the text are ignored and a path of "/" is
// dropped. A user, password, query or fragment (even an empty one), any other
// path, another scheme or no scheme, or no host fails with LinkError::address.
tl::expected<QUrl, LinkError> validate(std::string_view text);

}  // namespace tovrin::RelayAddress
