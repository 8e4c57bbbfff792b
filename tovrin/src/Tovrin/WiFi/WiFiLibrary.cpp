/*
 * Shows a controller's Wi-Fi state as a page of starred and nearby networks and turns button
 * presses into calls on that controller. Signals from the controller and its location lead to
 * refresh(), which updates the header, takes a Facts snapshot and rebuilds the list if the
 * snapshot differs from the last one. The static functions decide sections, notes and statuses
 * from the snapshot, and the row builders read the same snapshot through shown_, so it must be set
 * before they run. Row actions don't alter the list directly; the result comes back through the
 * changed signal. Unstarring and switching networks first pass through confirm(), which keeps one
 * message box at a time.
 */
#include "Tovrin/WiFi/WiFiLibrary.hpp"
#include "Tovrin/Look/WorkspaceControls.hpp"

#include "Tovrin/Look/FittedText.hpp"
#include "Tovrin/Look/CardLook.hpp"
#include "Tovrin/Look/CardSymbols.hpp"
#include "Tovrin/Look/QtText.hpp"
#include "Tovrin/WiFiEngine/WiFiLocation.hpp"
#include "Tovrin/WiFi/WiFiPasswordEditor.hpp"
#include "Tovrin/WiFi/WiFiTexts.hpp"

#include <QEvent>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

namespace tovrin {

namespace {

// Takes the text through wifiText() like the labels, then to UTF-8, because nearbyMessage()
// returns std::string and shares that type with the radio's own message.
std::string english(const char* text) { return wifiText(text).toStdString(); }

// Compares whole strings byte for byte, so "Home" and "home" are two networks.
bool contains(const std::vector<std::string>& list, const std::string& item)
{
    return std::find(list.begin(), list.end(), item) != list.end();
}

// A label that never reads its text as markup: network names are anyone's.
QLabel* plainLabel(const std::string& text, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(qs(text));
    return label;
}

// The colour is whatever CardLook uses for warnings under this palette, so it can change with the
// palette and has to be asked for again after such a change.
QColor orange(const QPalette& palette)
{
    return CardLook::warning(palette);
}

// Edits a copy of the widget's present palette and sets it back, which keeps the other roles. The
// colour is fixed at the time of the call and doesn't follow a later palette change; restyle() and
// rebuildList() apply it again.
void tint(QWidget* widget, const QColor& colour)
{
    QPalette palette = widget->palette();
    CardLook::setEnabledColor(palette, QPalette::WindowText, colour);
    widget->setPalette(palette);
}

// A row of one network: its children read as one element.
QWidget* rowWidget(const QString& name, const std::string& ssid, QWidget* parent, QHBoxLayout*& line)
{
    // The object name carries the SSID, so one network's row can be found among many. The caller
    // gets the row's layout back through `line` and fills it from left to right.
    auto* row = new QWidget(parent);
    row->setObjectName(name);
    row->setAccessibleName(qs(ssid));
    line = new QHBoxLayout(row);
    line->setContentsMargins(0, 2, 0, 2);
    line->setSpacing(8);
    return row;
}

QLabel* nameLabel(const std::string& ssid, QWidget* parent)
{
    // Long names end in "…", the tooltip keeps them whole (and verbatim).
    auto* name = new OneLineLabel(parent);
    name->setText(qs(ssid));
    name->setObjectName("library.row.name");
    name->setFont(CardLook::font(CardLook::TextStyle::callout));
    name->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    name->setToolTip(wholeTextTip(qs(ssid)));
    return name;
}

}  // namespace

// ---- texts ---------------------------------------------------------------------

WiFiLibrary::Facts WiFiLibrary::Facts::read(WiFiController& controller)
{
    // The equality of two snapshots decides whether the list is rebuilt. Anything new that the
    // rows or notes depend on must be a field of Facts and be read here, or a change to it would
    // leave the old list standing.
    Facts facts;
    facts.nearby = controller.nearby();
    facts.current = controller.current();
    facts.preferences = controller.preferences();
    facts.busy = controller.busy();
    facts.scanState = controller.scanState();
    facts.radioMessage = controller.radioMessage();
    facts.authorized = controller.location().isAuthorized();
    facts.personalNetworks = controller.personalNetworks();
    facts.missingPasswords = controller.missingPasswords();
    return facts;
}

WiFiLibraryNetworks WiFiLibrary::Facts::networks() const
{
    // Sorts the networks from the snapshot rather than from the live controller, so the sections
    // agree with the statuses and notes drawn from the same facts.
    return WiFiLibraryNetworks(nearby, current, preferences, busy);
}

std::optional<std::string> WiFiLibrary::nearbyMessage(const Facts& facts, const WiFiLibraryNetworks& networks)
{
    using ScanState = WiFiController::ScanState;
    // A message from the radio wins over any text derived from the scan state.
    if (facts.radioMessage) {
        return facts.radioMessage;
    }
    switch (facts.scanState) {
    case ScanState::complete:
        // With no networks in range but a current one, this test fails and the next decides. With
        // nearby {"A"} and "A" starred, so that both lists are empty, the note says that all are
        // starred.
        if (facts.nearby.empty() && !facts.current) {
            return english("No nearby networks found.");
        }
        if (networks.ready.empty() && networks.otherNearby.empty()) {
            return english("All nearby networks are already starred.");
        }
        return std::nullopt;
    case ScanState::scanning:
        return english("Scanning for networks…");
    case ScanState::idle:
        // Before a scan, the note appears only when access is missing; with access granted there
        // is nothing to explain yet.
        if (facts.authorized) {
            return std::nullopt;
        }
        return english("Location access is needed to list nearby Wi-Fi.");
    case ScanState::poweredOff:
    case ScanState::failed:
        // These two states have no text of their own here: without a radio message the section
        // gets no note.
        break;
    }
    return std::nullopt;
}

WiFiLibrary::Sections WiFiLibrary::sections(const WiFiLibraryNetworks& networks,
                                            const std::vector<std::string>& starred, bool message)
{
    Sections sections;
    sections.ready = !networks.ready.empty();
    // The starred section also stands in when neither other list has an entry, so the page is
    // never blank. With no stars and no networks it shows with its note; with one network ready
    // and no stars it is left out, and the note with it.
    const bool nothingElse = networks.ready.empty() && networks.otherNearby.empty();
    sections.starred = !starred.empty() || nothingElse;
    sections.noStarredNote = sections.starred && starred.empty();
    // A message alone is enough to show the section, since the note is displayed inside it.
    sections.nearby = !networks.otherNearby.empty() || message;
    return sections;
}

std::vector<std::string> WiFiLibrary::starredList(const WiFiPreferences& preferences)
{
    // std::string orders by unsigned bytes: no locale is consulted.
    std::vector<std::string> list(preferences.starred().begin(), preferences.starred().end());
    // Sorting gives the rows a fixed order whatever order the preferences hold. Capitals come
    // before small letters: "Zoo" stands above "attic".
    std::sort(list.begin(), list.end());
    return list;
}

WiFiLibrary::StarredStatus WiFiLibrary::starredStatus(const Facts& facts, const std::string& ssid)
{
    // Being connected is tested first, so it holds even during a scan or when the scan missed the
    // network. An empty `current` equals no SSID.
    if (facts.current == ssid) {
        return StarredStatus::connected;
    }
    // Absence from the nearby list means something only after a finished scan; in the other states
    // the row shows no status rather than a false "Not nearby".
    if (facts.scanState == WiFiController::ScanState::complete) {
        return contains(facts.nearby, ssid) ? StarredStatus::nearby : StarredStatus::notNearby;
    }
    return StarredStatus::none;
}

WiFiLibrary::PasswordControl WiFiLibrary::passwordControl(const Facts& facts, const std::string& ssid,
                                                          bool starredRow)
{
    const bool personal = facts.personalNetworks.count(ssid) != 0;
    // A starred network out of range can't be checked for its security, so it gets the control.
    // Example: starred "Cafe", nearby but not in personalNetworks, gets none; the same "Cafe" out
    // of range gets one. In a row of the networks around, membership of personalNetworks alone
    // decides.
    const bool offered = starredRow ? !(contains(facts.nearby, ssid) && !personal) : personal;
    if (!offered) {
        return PasswordControl::none;
    }
    // A missing password matters only once a control is offered; by itself it doesn't bring one
    // up.
    return facts.missingPasswords.count(ssid) != 0 ? PasswordControl::missingPassword : PasswordControl::password;
}

// ---- view ----------------------------------------------------------------------

WiFiLibrary::WiFiLibrary(WiFiController* controller, QWidget* parent) : QWidget(parent), controller_(controller)
{
    setObjectName("library");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(8);

    auto* header = new QHBoxLayout;
    hint_ = new QLabel(wifiText("Verify a connection before starring it for rules."), this);
    hint_->setObjectName("library.hint");
    hint_->setWordWrap(true);
    header->addWidget(hint_, 1);
    refresh_ = new QPushButton(wifiText("Refresh"), this);
    refresh_->setObjectName("library.refresh");
    refresh_->setAutoDefault(false);
    header->addWidget(refresh_, 0, Qt::AlignVCenter);
    column->addLayout(header);

    message_ = new QLabel(this);
    message_->setObjectName("library.message");
    // The message names the network.
    message_->setTextFormat(Qt::PlainText);
    message_->setWordWrap(true);
    column->addWidget(message_);

    progress_ = new QProgressBar(this);
    progress_->setObjectName("library.busy");
    // Equal minimum and maximum make the bar a moving busy indicator without a percentage, as the
    // length of the work isn't known.
    progress_->setRange(0, 0);
    progress_->setTextVisible(false);
    progress_->setFixedSize(120, 6);
    column->addWidget(progress_, 0, Qt::AlignLeft);

    listHost_ = new QVBoxLayout;
    listHost_->setContentsMargins(0, 0, 0, 0);
    column->addLayout(listHost_, 1);

    connect(refresh_, &QPushButton::clicked, this, [this] {
        // The button's enabled state is only as recent as the last refresh(), so the scan state is
        // checked again at the click, along with whether the controller still exists.
        if (!controller_ || controller_->scanState() == WiFiController::ScanState::scanning) {
            return;
        }
        controller_->location().refreshAccess();
        controller_->refresh();
    });
    if (controller_) {
        connect(controller_, &WiFiController::changed, this, &WiFiLibrary::refresh);
        // `authorized` is read from the location object, so its signal is needed besides the
        // controller's for the access note to appear and go.
        connect(&controller_->location(), &WiFiLocation::accessChanged, this, &WiFiLibrary::refresh);
    }
    restyle();
    refresh();
}

WiFiLibrary::~WiFiLibrary()
{
    // The box would report its closing to a page half gone.
    if (confirmation_) {
        // The finished handler writes to the pending fields and confirmation_. Those members are
        // destroyed before QWidget deletes its children, so the box has to be cut off and deleted
        // here, while they still exist.
        confirmation_->disconnect(this);
        delete confirmation_;
    }
}

void WiFiLibrary::refresh()
{
    if (!controller_) {
        return;
    }
    // The header is brought up to date on each call, before the comparison below: the verification
    // message isn't part of Facts, so a change to it alone doesn't rebuild the list.
    refresh_->setEnabled(controller_->scanState() != WiFiController::ScanState::scanning);
    const auto& verification = controller_->verificationMessage();
    message_->setVisible(verification.has_value());
    message_->setText(verification ? qs(*verification) : QString());
    progress_->setVisible(controller_->busy());

    Facts facts = Facts::read(*controller_);
    // Leaving unchanged rows alone keeps the scroll position, the focus and a press in progress
    // when the controller signals a change that the list doesn't show.
    if (shown_ && *shown_ == facts && list_) {
        return;
    }
    // Must come before rebuildList(), which reads shown_ without testing it, as do the row
    // builders.
    shown_ = std::move(facts);
    rebuildList();
}

// Returns the whole section for the caller to place, and hands back through `rows` the layout
// inside its box, where the caller adds the rows.
QWidget* WiFiLibrary::section(const char* name, const QString& title, QWidget* parent, QVBoxLayout*& rows)
{
    auto* holder = new QWidget(parent);
    holder->setObjectName(name);
    auto* column = new QVBoxLayout(holder);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    auto* heading = new QLabel(title, holder);
    heading->setObjectName(QString::fromUtf8(name) + ".title");
    heading->setFont(CardLook::font(CardLook::TextStyle::caption, QFont::DemiBold));
    tint(heading, CardLook::secondary(palette()));
    column->addWidget(heading);
    auto* box = new QGroupBox(holder);
    rows = new QVBoxLayout(box);
    rows->setContentsMargins(14, 8, 14, 8);
    rows->setSpacing(4);
    column->addWidget(box);
    return holder;
}

void WiFiLibrary::rebuildList()
{
    // A row's control pressed from the keyboard keeps the focus in the new list.
    const FocusKeeper keeper(list_);
    // A row's own click may have led here: the old list goes after it.
    if (list_) {
        // Deletion waits for the event loop, so the old list is hidden and taken out of the layout
        // at once; otherwise it would stay on screen beside the new one. Hiding takes the focus
        // away, which is why the keeper is created before this point.
        list_->hide();
        listHost_->removeWidget(list_);
        list_->deleteLater();
    }
    const Facts& facts = *shown_;
    const WiFiLibraryNetworks networks = facts.networks();
    const std::vector<std::string> starred = starredList(facts.preferences);
    const auto message = nearbyMessage(facts, networks);
    const Sections shown = sections(networks, starred, message.has_value());

    auto* scroll = new QScrollArea(this);
    scroll->setObjectName("library.list");
    scroll->setFrameShape(QFrame::NoFrame);
    // No Tab stop of its own: it follows the focus of the controls inside.
    scroll->setFocusPolicy(Qt::NoFocus);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Has no parent at first; setWidget() below makes the scroll area its owner.
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 4, 0);
    column->setSpacing(14);
    QVBoxLayout* rows = nullptr;

    if (shown.ready) {
        column->addWidget(section("library.ready", wifiText("Ready to verify or star"), content, rows));
        for (const auto& entry : networks.ready) {
            // The row starts as a child of `content`; adding it to the layout moves it into the
            // section's box.
            rows->addWidget(networkRow(entry, content));
        }
    }
    if (shown.starred) {
        column->addWidget(section("library.starred", wifiText("Starred"), content, rows));
        if (shown.noStarredNote) {
            auto* none = new QLabel(wifiText("No starred networks yet"), content);
            none->setObjectName("library.starred.empty");
            none->setFont(CardLook::font(CardLook::TextStyle::callout));
            tint(none, CardLook::secondary(palette()));
            rows->addWidget(none);
        }
        for (const auto& ssid : starred) {
            rows->addWidget(starredRow(ssid, content));
        }
    }
    if (shown.nearby) {
        column->addWidget(section("library.nearby", wifiText("Nearby networks"), content, rows));
        if (message) {
            // The radio's message may come from outside; never markup.
            auto* note = plainLabel(*message, content);
            note->setObjectName("library.nearby.message");
            note->setWordWrap(true);
            note->setFont(CardLook::font(CardLook::TextStyle::callout));
            tint(note, CardLook::secondary(palette()));
            rows->addWidget(note);
        }
        for (const auto& entry : networks.otherNearby) {
            rows->addWidget(networkRow(entry, content));
        }
    }
    column->addStretch(1);
    // The content gets its layout before it is handed over, as QScrollArea requires for the widget
    // to be shown and sized properly.
    scroll->setWidget(content);
    list_ = scroll;
    listHost_->addWidget(scroll);
    // Runs last, when the new controls exist and sit in the page, so that one of them can take the
    // focus.
    keeper.restore(scroll);
}

QWidget* WiFiLibrary::networkRow(const WiFiLibraryNetworks::Entry& entry, QWidget* parent)
{
    using Action = WiFiLibraryNetworks::Entry::Action;
    const Facts& facts = *shown_;
    // A copy, because the click handlers outlive `entry`, which belongs to a local of
    // rebuildList().
    const std::string ssid = entry.id;
    QHBoxLayout* line = nullptr;
    auto* row = rowWidget("library.network:" + qs(ssid), ssid, parent, line);
    line->addWidget(nameLabel(ssid, row), 1);
    if (facts.current == ssid) {
        auto* connected = new QLabel(wifiText("Connected"), row);
        connected->setObjectName("library.row.connected");
        connected->setFont(CardLook::font(CardLook::TextStyle::callout));
        tint(connected, CardLook::positive(palette()));
        line->addWidget(connected);
    }
    // The same rule as passwordControl() with `starredRow` false, written out here; a change to
    // one has to be made in the other.
    if (facts.personalNetworks.count(ssid) != 0) {
        line->addWidget(passwordButton(ssid, row), 0, Qt::AlignVCenter);
    }
    QPointer<WiFiController> controller = controller_;
    switch (entry.action) {
    case Action::verify: {
        auto* verify = new QPushButton(wifiText("Verify"), row);
        verify->setObjectName("library.row.verify");
        verify->setEnabled(!facts.busy);
        connect(verify, &QPushButton::clicked, this, [controller, ssid] {
            // The row was drawn from a snapshot, so the controller may have become busy since; the
            // live state is asked again before starting.
            if (controller && !controller->busy()) {
                // Passes false because this path asks for no confirmation; the button that may
                // switch networks passes true, and does so only after confirm().
                controller->verify(ssid, false);
            }
        });
        line->addWidget(verify);
        break;
    }
    case Action::star: {
        auto* verified = new QLabel(wifiText("Verified"), row);
        verified->setObjectName("library.row.verified");
        verified->setFont(CardLook::font(CardLook::TextStyle::callout));
        tint(verified, CardLook::secondary(palette()));
        line->addWidget(verified);
        auto* star = new QPushButton(wifiText("Star"), row);
        star->setObjectName("library.row.star");
        connect(star, &QPushButton::clicked, this, [controller, ssid] {
            if (!controller) {
                return;
            }
            // Starts from the controller's present preferences, not the snapshot's, since
            // setPreferences() takes the whole object and an older copy would undo changes made in
            // between.
            WiFiPreferences preferences = controller->preferences();
            preferences.setStar(ssid, true);
            controller->setPreferences(std::move(preferences));
        });
        line->addWidget(star);
        break;
    }
    case Action::connectAndVerify: {
        auto* connectButton = new QPushButton(wifiText("Connect and verify…"), row);
        connectButton->setObjectName("library.row.connectAndVerify");
        connectButton->setEnabled(!facts.busy);
        // The click only opens the confirmation. The SSID is captured by value, so the handler
        // still names the right network after the list has been rebuilt.
        connect(connectButton, &QPushButton::clicked, this, [this, ssid] {
            confirm(pendingVerification_, ssid, "library.confirmVerification", "Switch network to verify?",
                    "Connect and verify…", false, [this](const std::string& network) {
                        if (controller_) {
                            controller_->verify(network, true);
                        }
                    });
        });
        line->addWidget(connectButton);
        break;
    }
    }
    // Inside a dialog, push buttons are auto-default unless told otherwise, and Enter could then
    // press one of them. Going through the row's children also covers the password button.
    for (auto* button : row->findChildren<QPushButton*>()) {
        button->setAutoDefault(false);
    }
    return row;
}

QWidget* WiFiLibrary::starredRow(const std::string& ssid, QWidget* parent)
{
    const Facts& facts = *shown_;
    QHBoxLayout* line = nullptr;
    auto* row = rowWidget("library.starred:" + qs(ssid), ssid, parent, line);
    auto* star = new QLabel(row);
    star->setObjectName("library.row.starSymbol");
    // Drawn at the page's pixel ratio to stay sharp. The colour is baked into the pixmap, so a
    // palette change needs a newly built row.
    star->setPixmap(CardSymbols::pixmap("star.fill", orange(palette()), 13, devicePixelRatioF()));
    line->addWidget(star);
    line->addWidget(nameLabel(ssid, row), 1);

    const StarredStatus status = starredStatus(facts, ssid);
    if (status != StarredStatus::none) {
        const char* text = status == StarredStatus::connected ? "Connected"
                           : status == StarredStatus::nearby  ? "Nearby"
                                                              : "Not nearby";
        auto* label = new QLabel(wifiText(text), row);
        label->setObjectName("library.row.status");
        label->setFont(CardLook::font(CardLook::TextStyle::callout));
        tint(label, status == StarredStatus::connected ? CardLook::positive(palette()) : CardLook::secondary(palette()));
        line->addWidget(label);
    }
    if (passwordControl(facts, ssid, true) != PasswordControl::none) {
        line->addWidget(passwordButton(ssid, row), 0, Qt::AlignVCenter);
    }
    auto* unstar = new QPushButton(wifiText("Unstar"), row);
    unstar->setObjectName("library.row.unstar");
    unstar->setAutoDefault(false);
    // Unlike starring, this asks first. The preferences are read after the user agrees, not at the
    // click, so changes made while the box is open are kept.
    connect(unstar, &QPushButton::clicked, this, [this, ssid] {
        confirm(pendingRemoval_, ssid, "library.confirmRemoval", "Remove star and remove from all rules?", "Unstar", true,
                [this](const std::string& network) {
                    if (!controller_) {
                        return;
                    }
                    WiFiPreferences preferences = controller_->preferences();
                    preferences.setStar(network, false);
                    controller_->setPreferences(std::move(preferences));
                });
    });
    line->addWidget(unstar);
    return row;
}

QWidget* WiFiLibrary::passwordButton(const std::string& ssid, QWidget* parent)
{
    QPointer<WiFiController> controller = controller_;
    // Only sets the target on the controller; the page itself opens no password editor. Holding a
    // QPointer instead of the page lets the same callback serve both kinds of button and do
    // nothing once the controller is gone.
    const auto ask = [controller, ssid] {
        if (controller) {
            controller->setPasswordTarget(WiFiController::PasswordTarget{ssid});
        }
    };
    // Picks between the two buttons by the same test as passwordControl(). Whether a control
    // belongs in the row at all must be settled by the caller.
    if (shown_->missingPasswords.count(ssid) != 0) {
        return new MissingPasswordButton(ssid, false, false, ask, parent);
    }
    auto* button = new QPushButton(wifiText("Wi-Fi password…"), parent);
    button->setObjectName("library.row.password");
    button->setAutoDefault(false);
    connect(button, &QPushButton::clicked, this, ask);
    return button;
}

void WiFiLibrary::confirm(std::optional<std::string>& pending, const std::string& ssid, const char* name,
                          const char* title, const char* action, bool destructive,
                          std::function<void(const std::string&)> confirmed)
{
    // One confirmation at a time: a newer one replaces the one showing.
    if (confirmation_) {
        // Disconnecting first keeps the old box's finished handler from running during the
        // deletion. Its pending field is therefore cleared by hand below, before the new one is
        // set.
        confirmation_->disconnect(this);
        delete confirmation_;
    }
    pendingVerification_.reset();
    pendingRemoval_.reset();
    // `ssid` must not refer to either pending field, as both have just been emptied; the callers
    // pass the copy held by their click handler.
    pending = ssid;
    auto* box = new QMessageBox(this);
    box->setObjectName(name);
    box->setIcon(destructive ? QMessageBox::Warning : QMessageBox::Question);
    box->setWindowTitle(wifiText(title));
    box->setTextFormat(Qt::PlainText);
    box->setText(wifiText(title));
    box->setInformativeText(qs(ssid));
    // The message box would guess the format of the informative text.
    if (auto* informative = box->findChild<QLabel*>("qt_msgbox_informativelabel")) {
        informative->setTextFormat(Qt::PlainText);
        informative->setText(qs(ssid));
    }
    auto* cancel = box->addButton(wifiText("Cancel"), QMessageBox::RejectRole);
    cancel->setObjectName(QString::fromUtf8(name) + ".cancel");
    auto* accept = box->addButton(wifiText(action), destructive ? QMessageBox::DestructiveRole : QMessageBox::AcceptRole);
    accept->setObjectName(QString::fromUtf8(name) + ".accept");
    // For a destructive action Enter falls on Cancel, so a stray key press doesn't unstar a
    // network; otherwise it accepts. Escape cancels in both cases.
    box->setDefaultButton(destructive ? cancel : accept);
    box->setEscapeButton(cancel);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    // A pointer, because capturing the reference by value would copy the optional and the reset
    // would miss the member. It stays valid while the page lives, and the connection ends with the
    // page.
    std::optional<std::string>* field = &pending;
    // Acts on its own copy of the SSID rather than on the pending field, so it doesn't depend on
    // when that field is emptied.
    connect(box, &QMessageBox::buttonClicked, this, [accept, ssid, confirmed](QAbstractButton* clicked) {
        if (clicked == accept) {
            confirmed(ssid);
        }
    });
    // However it closes, nothing is pending any more.
    connect(box, &QMessageBox::finished, this, [this, field] {
        field->reset();
        confirmation_.clear();
    });
    confirmation_ = box;
    // Returns at once without a nested event loop; the answer arrives through the two signals
    // connected above.
    box->open();
}

void WiFiLibrary::restyle()
{
    // Covers just the labels that outlive a rebuild; those inside the list get their fonts and
    // colours when they are made.
    hint_->setFont(CardLook::font(CardLook::TextStyle::callout));
    tint(hint_, CardLook::secondary(palette()));
    message_->setFont(CardLook::font(CardLook::TextStyle::callout));
}

void WiFiLibrary::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::PaletteChange && controller_) {
        restyle();
        // The facts haven't changed, so refresh() would keep the old rows with their old colours;
        // the list is rebuilt directly. Without a snapshot there is nothing to build from.
        if (shown_) {
            rebuildList();
        }
    }
    QWidget::changeEvent(event);
}

}  // namespace tovrin
