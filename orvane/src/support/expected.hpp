#pragma once
// The watcher's one error rule: a function that can fail returns tl::expected<T, std::string>
// (or a typed error where callers branch on the kind). A failure is handed up unchanged with
//
//     auto value = read_something(...);
//     if (!value) return support::forward_error(value);

#include <utility>

#include <tl/expected.hpp>

namespace orvane::support {

// The error of a failed result, moved into a failure of any result type with the same error.
template <class T, class E>
tl::unexpected<E> forward_error(tl::expected<T, E>& failed) {
    return tl::unexpected<E>(std::move(failed.error()));
}

}  // namespace orvane::support
