#pragma once
// The long-lived session sources of Codex, Cursor and Pi. Each keeps caches that pay off from
// pass to pass, so the process owns one of each, built on first use, each behind its own lock
// held for that provider's whole pass.

#include <memory>
#include <mutex>
#include <optional>

#include "codex/provider.hpp"
#include "cursor/provider.hpp"
#include "pi/provider.hpp"
#include "session/source.hpp"

namespace orvane::session::owners {

// One provider's source, empty until it is first built.
template <class Source>
struct ProviderSlot {
    std::mutex lock;
    std::optional<Source> source;
};

// Copies share the same three slots; the last copy to go frees them.
class ProviderSourceOwners {
public:
    // Three empty slots.
    ProviderSourceOwners();

    // One provider's pass. None when its source cannot be built (it is tried again next pass)
    // or its detection fails; nothing is reported either way.
    std::optional<source::Detection> detect_codex() const;
    std::optional<source::Detection> detect_cursor() const;
    std::optional<source::Detection> detect_pi() const;

private:
    std::shared_ptr<ProviderSlot<orvane::codex::CodexSessionSource>> codex_;
    std::shared_ptr<ProviderSlot<cursor::CursorSessionSource>> cursor_;
    std::shared_ptr<ProviderSlot<pi::PiSessionSource>> pi_;
};

// The process-wide owners, created on first use (safe against concurrent first use) and kept
// for the life of the process.
const ProviderSourceOwners& global_provider_source_owners();

}  // namespace orvane::session::owners
