// The Wi-Fi engine's cycle: scan, decide, join, and the verification of a
// network, as one task on the main thread (see WiFiController.hpp).
#include "Tovrin/WiFiEngine/EngineTexts.hpp"
#include "Tovrin/WiFiEngine/WiFiController.hpp"
#include "TovrinPlatform/OffMainThread.hpp"

#include <QTimer>

#include <algorithm>
#include <memory>
#include <set>
#include <string>

// ---- the cycle ----------------------------------------------------------------

namespace tovrin {

using namespace engineTexts;

namespace {

using MissingAnswer = std::optional<std::set<std::string>>;

// The joined network may be absent from the scan's own list, so it is added here. With scanned {A,
// B} and current C the result is {A, B, C}; a current network already in the scan changes nothing,
// as this is a set.
std::set<std::string> visibleNetworks(const WiFiRadio::Snapshot& snapshot)
{
    std::set<std::string> visible = snapshot.scanned;
    if (snapshot.current) {
        visible.insert(*snapshot.current);
    }
    return visible;
}

// The secret store blocks on the Secret Service: the query runs off the main
// thread and its answer comes back to it. None when the store failed. Not a
// coroutine itself: g++ 12 mishandles a lambda made inside a co_await.
QCoro::Task<MissingAnswer> queryMissingPasswords(std::shared_ptr<const WiFiPasswordStore> store,
                                                 std::set<std::string> networks)
{
    // Both arguments move into the lambda because it runs after this function has returned. Its
    // own shared pointer keeps the store alive on the other thread even if the controller is
    // destroyed meanwhile.
    return awaitOffMainThread([store = std::move(store), networks = std::move(networks)] {
        auto answer = store->missingPasswords(networks);
        return answer ? MissingAnswer(std::move(*answer)) : MissingAnswer();
    });
}

}  // namespace

// Runs passes until none asks for another. The flag is cleared before each round, so a request
// made while a cycle is suspended survives and causes one more round, however many requests came
// in. After a join, for example, pass sets it, and the second round reads the new connection.
QCoro::Task<void> WiFiController::runJob()
{
    QPointer<WiFiController> self(this);
    do {
        rerun_ = false;
        if (needsScan()) {
            co_await cycle();
            // The controller can be destroyed while a coroutine is suspended; the QPointer is then
            // null and no member may be touched, not even jobRunning_. The other coroutines here
            // repeat this check after their awaits for the same reason.
            if (!self) {
                co_return;
            }
        }
    } while (rerun_ && !stopped_);
    jobRunning_ = false;
}

// The next timed scan is set up after the pass has ended, so a slow scan or join delays it instead
// of overlapping with it.
QCoro::Task<void> WiFiController::cycle()
{
    QPointer<WiFiController> self(this);
    co_await pass();
    if (self && timer_) {
        scheduleScanTimer();
    }
}

// One complete round: scan, update the published network state, then take at most one action. A
// pending manual choice comes first, then a verification, then the automatic selection. Conditions
// checked before an await are checked again after it, because settings, location access or the
// stop flag can change while it is suspended.
QCoro::Task<void> WiFiController::pass()
{
    QPointer<WiFiController> self(this);
    // Without a scan, the remembered marks are all there is to tell which starred networks are
    // personal. Their passwords can still be checked while location is unusable.
    const auto knownPersonal = [this] {
        std::set<std::string> known;
        for (const auto& ssid : preferences_.starred()) {
            if (personalStarred_.contains(ssid)) {
                known.insert(ssid);
            }
        }
        return known;
    };
    if (!locationUsable()) {
        co_await updateMissingPasswords(knownPersonal());
        co_return;
    }
    // The scanning state shows only while there is no list yet; later scans keep the former state
    // on display until their results arrive.
    if (nearby_.empty()) {
        setScanState(ScanState::scanning);
    }
    // A local shared pointer keeps the radio alive across the awaits, even when the controller
    // that supplied it is gone.
    const std::shared_ptr<WiFiRadio> radio = services_.radio;
    const tl::expected<WiFiRadio::Snapshot, WiFiRadio::ScanError> scanned = co_await radio->scan();
    if (!self) {
        co_return;
    }
    if (!scanned) {
        co_await scanFailed(scanned.error());
        co_return;
    }
    // A pass that ends before its scan is taken in leaves no scan going.
    const auto abandoned = [this] {
        if (scanState_ == ScanState::scanning) {
            setScanState(ScanState::idle);
        }
    };
    const WiFiRadio::Snapshot& snapshot = *scanned;
    if (stopped_ || !needsScan() || !locationUsable()) {
        abandoned();
        co_return;
    }
    const std::set<std::string> visible = visibleNetworks(snapshot);

    // Starred networks keep their personal mark while out of range and lose
    // it once a scan sees them open.
    std::set<std::string> starredPersonal;
    // The test uses the scanned set, not the visible one, so a joined network that the scan did
    // not list keeps its mark. With marks {A, B} and a scan that lists A as not personal and lacks
    // B, A is dropped and B stays.
    for (const auto& ssid : personalStarred_) {
        if (!snapshot.scanned.contains(ssid)) {
            starredPersonal.insert(ssid);
        }
    }
    starredPersonal.insert(snapshot.personal.begin(), snapshot.personal.end());
    // Networks that are personal but not starred came in with the line above and are taken out
    // again, as are marks whose star has since been removed. This keeps the stored set a subset of
    // the starred networks.
    std::erase_if(starredPersonal, [this](const std::string& ssid) { return !preferences_.starred().contains(ssid); });
    if (starredPersonal != personalStarred_) {
        personalStarred_ = starredPersonal;
        services_.defaults->setStringList(personalStarredKey,
                                          std::vector<std::string>(personalStarred_.begin(), personalStarred_.end()));
    }

    // The password check needs the personal networks in range as well, starred or not, so those
    // just filtered out are added back to this separate set.
    std::set<std::string> personal = starredPersonal;
    personal.insert(snapshot.personal.begin(), snapshot.personal.end());
    // False means the answer is out of date or scanning is no longer wanted. Nothing from this
    // scan has been published as nearby yet, so the pass can simply end.
    const bool goOn = co_await updateMissingPasswords(personal);
    if (!self) {
        co_return;
    }
    if (!goOn || !locationUsable()) {
        abandoned();
        co_return;
    }
    std::set<std::string> visiblePersonal;
    for (const auto& ssid : visible) {
        if (personal.contains(ssid)) {
            visiblePersonal.insert(ssid);
        }
    }
    setPersonalNetworks(std::move(visiblePersonal));
    setNearby(std::vector<std::string>(visible.begin(), visible.end()));

    std::set<std::string> ruleNetworks;
    {
        const WiFiPreferences effective = effectivePreferences();
        if (const WiFiRuleSet* set = effective.selected()) {
            for (const auto& rule : set->rules) {
                if (!rule.enabled) {
                    continue;
                }
                for (const auto& ssid : rule.networks) {
                    if (visible.contains(ssid)) {
                        ruleNetworks.insert(ssid);
                    }
                }
            }
        }
    }
    // Passes repeat, so the log gets an entry on a change of the set rather than once per scan.
    if (visibleRuleNetworks_ != ruleNetworks) {
        visibleRuleNetworks_ = ruleNetworks;
        const std::string names = joined(std::vector<std::string>(ruleNetworks.begin(), ruleNetworks.end()), ", ");
        activityLog_->record("Visible rule networks", names.empty() ? "—" : names);
    }
    setScanState(ScanState::complete);

    // The snapshot's connection dates from the scan, and the password query may have taken a while
    // since. The decision below needs the network joined at this moment.
    const std::optional<std::string> now = co_await radio->current(snapshot.device);
    if (!self) {
        co_return;
    }
    setCurrent(now);
    if (current_ != observedConnection_) {
        observedConnection_ = current_;
        activityLog_->record("Current connection", current_.value_or("—"));
    }
    // Being connected disproves an earlier failure: the back-off for this network ends at once and
    // its failure message goes. lastSSID_ is left alone when there is no connection, so that
    // associate can recognise a reconnect to the network just lost.
    if (current_) {
        lastSSID_ = current_;
        failedUntil_.erase(*current_);
        if (lastJoinFailure_ && lastJoinFailure_->ssid == *current_) {
            setLastJoinFailure(std::nullopt);
        }
    }

    // A network becomes ready when two scans at least readinessSpacing apart both see it. If the
    // earlier one saw {A, B} and this one sees {B, C}, ready_ becomes {B} and C has to wait. A
    // scan that follows too soon can remove networks from ready_ but not add them, and leaves the
    // baseline as it was, so rapid rescans cannot shorten the wait.
    const ReferenceDate moment = services_.clock();
    if (!lastScanTime_ || moment - *lastScanTime_ >= std::chrono::duration<double>(readinessSpacing)) {
        std::set<std::string> steady;
        for (const auto& ssid : visible) {
            if (lastVisible_.contains(ssid)) {
                steady.insert(ssid);
            }
        }
        ready_ = std::move(steady);
        lastVisible_ = visible;
        lastScanTime_ = moment;
    } else {
        std::erase_if(ready_, [&](const std::string& ssid) { return !visible.contains(ssid); });
    }

    evaluateScenes();

    // The choice is taken out before the await, so it is tried once, and a choice made during the
    // join is kept for the next round.
    if (pendingChoice_) {
        const SceneNetworkChoice choice = *std::exchange(pendingChoice_, std::nullopt);
        co_await manualPass(choice, snapshot);
        co_return;
    }
    // A verification that is decided ends the pass. One that is still waiting, or whose network is
    // out of range, returns false and lets the automatic selection go on.
    if (verification_) {
        const bool decided = co_await processVerification(*verification_, snapshot);
        if (!self || decided) {
            co_return;
        }
    }
    const WiFiPreferences effective = effectivePreferences();
    if (effective.mode == WiFiMode::off) {
        setDecision(WiFiDecision::inactive());
        setPasswordNeededForSwitch(std::nullopt);
        co_return;
    }
    // A fix is requested when at least one enabled rule depends on the place. This selection still
    // works with the fix at hand; a newer one can count in a later pass.
    if (const WiFiRuleSet* set = effective.selected()) {
        const bool locates = std::any_of(set->rules.begin(), set->rules.end(), [](const WiFiRule& rule) {
            return rule.enabled && rule.condition.predicate.needsLocation();
        });
        if (locates) {
            location_->refreshFix();
        }
    }
    const NetworkSelection selection =
        sceneState_.networkSelection(preferences_, platform_, context(snapshot), missingPasswords_);
    if (selection.passwordNeededFor != passwordNeededForSwitch_) {
        setPasswordNeededForSwitch(selection.passwordNeededFor);
    }
    setDecision(selection.decision);
    if (selection.decision.kind == WiFiDecision::Kind::join) {
        co_await associate(selection.decision.network, snapshot, false, std::nullopt);
        if (!self) {
            co_return;
        }
        // One more pass sees how it went.
        rerun_ = true;
    }
}

// Clears what the last scan established, since it can no longer be relied on. A failure that
// arrives after scanning became unwanted ends the scanning state and leaves the rest untouched.
QCoro::Task<void> WiFiController::scanFailed(WiFiRadio::ScanError error)
{
    if (stopped_ || !needsScan() || !locationUsable()) {
        if (scanState_ == ScanState::scanning) {
            setScanState(ScanState::idle);
        }
        co_return;
    }
    setPasswordNeededForSwitch(std::nullopt);
    const auto* failure = std::get_if<WiFiRadio::Failure>(&error);
    setScanState(failure && *failure == WiFiRadio::Failure::poweredOff ? ScanState::poweredOff : ScanState::failed);
    setCurrent(std::nullopt);
    setNearby({});
    setPersonalNetworks({});
    setDecision(WiFiDecision::inactive());
    // Readiness starts over: with no baseline, the first successful scan finds nothing steady, and
    // a network needs a second, sufficiently later scan before it is ready again.
    lastVisible_.clear();
    ready_.clear();
    lastScanTime_.reset();
    evaluateScenes();
    std::set<std::string> known;
    for (const auto& ssid : preferences_.starred()) {
        if (personalStarred_.contains(ssid)) {
            known.insert(ssid);
        }
    }
    co_await updateMissingPasswords(std::move(known));
}

// Joins the network chosen for a scene and records it as that scene's manual network only after
// success. A choice whose scene is no longer current, or is unknown, is dropped without a join.
QCoro::Task<void> WiFiController::manualPass(SceneNetworkChoice choice, WiFiRadio::Snapshot snapshot)
{
    QPointer<WiFiController> self(this);
    const auto scene = currentScene();
    if (scene && scene->id == choice.scene && !sceneState_.unknown().contains(scene->id)) {
        const std::int64_t revision = choiceRevision_;
        const bool joined = co_await associate(choice.network, snapshot, false, choice);
        if (!self) {
            co_return;
        }
        evaluateScenes();
        const auto still = currentScene();
        // The join can take long enough for the user to choose again or for the scene to change.
        // Either makes this result outdated, and storing it would overwrite the newer state.
        if (joined && revision == choiceRevision_ && still && still->id == choice.scene) {
            activityLog_->record("Manual network selected", choice.network);
            PlatformPreferences next = platform_;
            next.manualNetwork = choice;
            setPlatform(std::move(next));
        }
    }
    rerun_ = true;
}

// Returns whether the pass may continue, not whether the store answered. An empty request yields
// an empty set without asking the store, which clears what was listed before. With no store at all
// the answer stays empty, as with a failed one.
QCoro::Task<bool> WiFiController::updateMissingPasswords(std::set<std::string> networks)
{
    QPointer<WiFiController> self(this);
    const std::int64_t revision = passwordRevision_;
    MissingAnswer answer;
    if (networks.empty()) {
        answer.emplace();
    } else if (services_.passwords) {
        answer = co_await queryMissingPasswords(services_.passwords, networks);
        if (!self) {
            co_return false;
        }
    }
    // A different revision means the passwords changed while the query ran, so its answer may
    // describe the old state and is thrown away.
    if (stopped_ || !needsScan() || passwordRevision_ != revision) {
        co_return false;
    }
    std::set<std::string> missing;
    // Networks not asked about drop out either way. With {A, B} listed as missing and {B, C}
    // asked, a failed store leaves {B}: A is no longer of interest and nothing is known against C.
    if (answer) {
        missing = std::move(*answer);
    } else {
        // The store did not answer: keep what was known of these networks.
        for (const auto& ssid : networks) {
            if (missingPasswords_.contains(ssid)) {
                missing.insert(ssid);
            }
        }
    }
    if (missing != missingPasswords_) {
        setMissingPasswords(std::move(missing));
    }
    co_return true;
}

// ---- join attempts and verification -------------------------------------------

QCoro::Task<bool> WiFiController::associate(std::string target, WiFiRadio::Snapshot snapshot, bool verifying,
                                            std::optional<SceneNetworkChoice> manual)
{
    QPointer<WiFiController> self(this);
    JoinCircumstances noted{effectivePreferences(), sceneState_.wifiScene(), choiceRevision_, verifying, false,
                            manual};
    std::optional<std::string> rule;
    if (!verifying) {
        // Having no connection now and the target as the last one counts as a reconnect. In
        // waitForAgent mode this allows the join even though the agent is not idle, as there is no
        // connection to interrupt.
        noted.reconnect = !current_ && lastSSID_ == target;
        rule = ruleName();
    }
    setBusy(true);
    std::vector<std::string> parts;
    if (rule) {
        parts.push_back(*rule);
    }
    parts.push_back(current_.value_or("—"));
    parts.push_back("→ " + target);
    activityLog_->record("Connection attempt", joined(parts, separator));

    const std::shared_ptr<WiFiRadio> radio = services_.radio;
    // The radio may call these after the controller is destroyed, so they hold the QPointer and
    // copies, not references to this frame. A null controller means not permitted and cancelled.
    auto permitted = [self, target, snapshot, noted] {
        return self && self->joinPermitted(target, snapshot, noted);
    };
    auto cancelled = [self] { return !self || self->stopped_; };
    const tl::expected<void, WiFiRadio::JoinError> outcome =
        co_await radio->join(target, snapshot, std::move(permitted), std::move(cancelled));
    if (!self) {
        co_return false;
    }
    std::optional<WiFiRadio::JoinError> error;
    bool confirmed = false;
    // A join reported as successful is still checked against the current network; if that differs,
    // the attempt counts as unconfirmed and takes the failure path below.
    if (outcome) {
        const std::optional<std::string> now = co_await radio->current(snapshot.device);
        if (!self) {
            co_return false;
        }
        setCurrent(now);
        if (now == target) {
            if (lastJoinFailure_ && lastJoinFailure_->ssid == target) {
                setLastJoinFailure(std::nullopt);
            }
            activityLog_->record("Connection confirmed", target);
            confirmed = true;
        } else {
            error = WiFiRadio::JoinError(WiFiRadio::JoinFailure::unconfirmed());
        }
    } else {
        error = outcome.error();
    }
    if (error) {
        const std::optional<std::string> now = co_await radio->current(snapshot.device);
        if (!self) {
            co_return false;
        }
        setCurrent(now);
        // A cancellation by the caller counts as a cancelled switch.
        const std::optional<WiFiRadio::JoinFailure> failure = asJoinFailure(*error);
        if (!failure || failure->kind == WiFiRadio::JoinFailure::Kind::cancelled) {
            activityLog_->record("Switch cancelled", target);
        } else if (!stopped_) {
            const std::string message = target + separator + failure->message();
            setLastJoinFailure(JoinFailure{target, message});
            activityLog_->record("Connection failed", message);
            // A password that is not in the store will not appear by waiting, so the network is
            // marked as missing its password instead. Other failures block it until joinBackOff
            // has passed.
            if (failure->kind == WiFiRadio::JoinFailure::Kind::credential &&
                failure->code == SecretStoreStatus::itemNotFound) {
                auto missing = missingPasswords_;
                missing.insert(target);
                setMissingPasswords(std::move(missing));
            } else {
                failedUntil_[target] = services_.clock() + std::chrono::duration<double>(joinBackOff);
            }
        }
    }
    setBusy(false);
    co_return confirmed;
}

// Decides again, on fresh state, whether the join is still the right one. Scene, policy and choice
// revision must match what was noted, so a change made since the attempt began stops it.
bool WiFiController::joinPermitted(const std::string& target, const WiFiRadio::Snapshot& snapshot,
                                   const JoinCircumstances& noted)
{
    if (stopped_ || !locationUsable() || choiceRevision_ != noted.choiceRevision) {
        return false;
    }
    const PlatformContext fresh = context(snapshot);
    const SceneResolution resolution(platform_.scenes, fresh, sceneState_);
    if (resolution.wifiScene() != noted.wifiScene) {
        return false;
    }
    if (!(resolution.wifiPolicy(preferences_, platform_.scenes) == noted.effective)) {
        return false;
    }
    if (noted.wifiScene && resolution.unknown().contains(*noted.wifiScene)) {
        return false;
    }
    if (noted.manual) {
        return noted.manual->scene == noted.wifiScene && preferences_.verified().contains(target);
    }
    // processVerification clears verification_ before it joins, so a value here means a newer
    // request has arrived and this join is obsolete.
    if (noted.verifying) {
        if (!inspecting_ || verification_) {
            return false;
        }
    } else {
        // An automatic join must still be the outcome of a new selection. If that now picks
        // another network or none, the old target is refused.
        const NetworkSelection selection =
            resolution.networkSelection(preferences_, platform_, fresh, missingPasswords_);
        if (!(selection.decision.kind == WiFiDecision::Kind::join && selection.decision.network == target)) {
            return false;
        }
    }
    if (noted.effective.mode != WiFiMode::waitForAgent) {
        return true;
    }
    // An unset callback or an unknown agent state counts as not idle, so in doubt the connection
    // is left alone.
    const std::optional<bool> idle = agentState ? agentState() : std::nullopt;
    return idle == true || noted.reconnect;
}

// Returns true when the pass should end here and false when it may go on to the automatic
// selection. The verification comes by value because verification_ is reset below while ssid still
// refers to it.
QCoro::Task<bool> WiFiController::processVerification(Verification verification, WiFiRadio::Snapshot snapshot)
{
    QPointer<WiFiController> self(this);
    const std::string& ssid = verification.ssid;
    const std::string unverified = Strings::wifi("Join this network in macOS Wi-Fi settings, then verify again.");
    if (current_ == ssid) {
        verification_.reset();
        WiFiPreferences next = preferences_;
        next.verify(ssid, current_);
        setPreferences(std::move(next));
        setVerificationMessage(Strings::wifi("Verified") + separator + ssid);
        co_return true;
    }
    if (!verification.allowSwitch) {
        verification_.reset();
        setVerificationMessage(unverified);
        co_return true;
    }
    if (!visibleNetworks(snapshot).contains(ssid)) {
        verification_.reset();
        setVerificationMessage(Strings::wifi("Not nearby") + separator + ssid);
        co_return false;
    }
    // verification_ stays set here, so later passes try again until the agent is idle.
    if (effectivePreferences().mode == WiFiMode::waitForAgent && !(agentState && agentState() == true)) {
        setVerificationText(Strings::wifi("Waiting to verify") + separator + ssid, true);
        co_return false;
    }
    // Must be cleared before associate, because joinPermitted refuses a verifying join while a
    // verification is pending.
    verification_.reset();
    const std::int64_t revision = verificationRevision_;
    const bool joined = co_await associate(ssid, snapshot, true, std::nullopt);
    if (!self) {
        co_return true;
    }
    // Given up or replaced meanwhile (the window closed, a pause, another
    // network to verify): the failure of a join nobody waits for is no news.
    const bool wanted = revision == verificationRevision_;
    if (joined) {
        const std::shared_ptr<WiFiRadio> radio = services_.radio;
        const std::optional<std::string> now = co_await radio->current(snapshot.device);
        if (!self) {
            co_return true;
        }
        // The preferences are copied after the awaits, so changes made during the join are not
        // overwritten. A success is stored even when nobody waits for it any more; only its
        // message is held back.
        WiFiPreferences next = preferences_;
        const bool verified = next.verify(ssid, now);
        setPreferences(std::move(next));
        if (verified) {
            if (wanted) {
                setVerificationMessage(Strings::wifi("Verified") + separator + ssid);
            }
            co_return true;
        }
    }
    if (!wanted) {
        co_return true;
    }
    if (lastJoinFailure_ && lastJoinFailure_->ssid == ssid) {
        setVerificationMessage(lastJoinFailure_->message);
    } else {
        setVerificationMessage(unverified);
    }
    co_return true;
}

}  // namespace tovrin
