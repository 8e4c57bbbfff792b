#include "session/owners.hpp"

#include <chrono>

namespace orvane::session::owners {

namespace {

// Builds the slot's source when it is empty, then runs `pass` on it, all under the slot's lock.
template <class Source, class Pass>
std::optional<source::Detection> run_slot(ProviderSlot<Source>& slot, Pass pass) {
    const std::lock_guard guard(slot.lock);
    if (!slot.source) {
        auto built = Source::create();
        if (!built) return std::nullopt;
        slot.source.emplace(std::move(*built));
    }
    auto detected = pass(*slot.source);
    if (!detected) return std::nullopt;
    return std::move(*detected);
}

}  // namespace

ProviderSourceOwners::ProviderSourceOwners()
    : codex_(std::make_shared<ProviderSlot<orvane::codex::CodexSessionSource>>()),
      cursor_(std::make_shared<ProviderSlot<cursor::CursorSessionSource>>()),
      pi_(std::make_shared<ProviderSlot<pi::PiSessionSource>>()) {}

std::optional<source::Detection> ProviderSourceOwners::detect_codex() const {
    return run_slot(*codex_, [](orvane::codex::CodexSessionSource& source) {
        const auto now = std::chrono::system_clock::now();
        return source.detect_at_with_clock(now, now);
    });
}

std::optional<source::Detection> ProviderSourceOwners::detect_cursor() const {
    return run_slot(*cursor_, [](cursor::CursorSessionSource& source) {
        return source.detect_at(std::chrono::system_clock::now());
    });
}

std::optional<source::Detection> ProviderSourceOwners::detect_pi() const {
    return run_slot(*pi_, [](pi::PiSessionSource& source) { return source.detect(); });
}

const ProviderSourceOwners& global_provider_source_owners() {
    // Never destroyed: a provider's pass may still hold a slot while the process exits.
    static const auto* owners = new ProviderSourceOwners();
    return *owners;
}

}  // namespace orvane::session::owners
