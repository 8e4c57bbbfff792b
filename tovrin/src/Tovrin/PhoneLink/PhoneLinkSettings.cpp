/*
 * Shows the phone-pairing section, either the paired phone with its revoke button or the controls
 * for making a pair code, and finds the name this computer gives itself. The widgets are built
 * once, then refresh() sets them from the host's state after each change the host signals and each
 * edit of the provider or address. Those two choices are kept in UserDefaults. Buttons act on the
 * host, and a revoke is confirmed first in a dialog that refresh() closes when it no longer
 * applies. ComputerName asks the hostname service over D-Bus and remembers the last answer for
 * when the service is slow.
 */
#include "Tovrin/PhoneLink/PhoneLinkSettings.hpp"

#include "Tovrin/Look/FittedText.hpp"
#include "Tovrin/Look/CardLook.hpp"
#include "Tovrin/Look/QtText.hpp"
#include "Tovrin/Look/Strings.hpp"
#include "Tovrin/Look/WorkspaceControls.hpp"
#include "Tovrin/PhoneLink/PhoneLinkStatus.hpp"
#include "TovrinLink/PhoneLinkHost.hpp"
#include "TovrinLink/PairCodeImage.hpp"
#include "TovrinPlatform/BusServices.hpp"

#include <QComboBox>
#include <QEvent>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QSysInfo>
#include <QVBoxLayout>

#include <algorithm>

#ifndef TOVRIN_RELAY_URL
// Stands in only when the build does not define the address itself; official() hands out whichever
// applies.
#define TOVRIN_RELAY_URL ""
#endif

namespace tovrin {

namespace {

QString localized(std::string_view key) { return qs(Strings::text(key)); }

SecondaryLabel* secondary(QWidget* parent, const QString& name, const QString& text, CardLook::TextStyle style)
{
    auto* label = new SecondaryLabel(text, parent);
    label->setObjectName(name);
    // Some of these labels later show text from the host, such as an error, which must appear as
    // written and not be read as markup.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setFont(CardLook::font(style));
    return label;
}

// A small busy indicator beside the text of what is awaited (`key`), as
// the password sheet shows its wait on the store.
QWidget* waitRow(QWidget* parent, const QString& name, std::string_view key)
{
    auto* row = new QWidget(parent);
    row->setObjectName(name);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    auto* busy = new QProgressBar(row);
    // A range of 0 to 0 makes Qt show a moving busy bar instead of a percentage.
    busy->setRange(0, 0);
    busy->setTextVisible(false);
    busy->setFixedSize(48, 8);
    // The bar carries no text of its own, so a screen reader gets the words shown beside it.
    busy->setAccessibleName(localized(key));
    layout->addWidget(busy);
    layout->addWidget(secondary(row, name + ".text", localized(key), CardLook::TextStyle::callout), 1);
    return row;
}

// Beside the reconnecting text.
QWidget* progressRow(QWidget* parent) { return waitRow(parent, "mobile.progress", "mobile.reconnecting"); }

const QString hostnamedService = QStringLiteral("org.freedesktop.hostname1");

// Builds a standard D-Bus property read: the arguments are the interface and the property name.
// The value comes back wrapped in a variant, which ComputerName::keep() unwraps.
QDBusMessage prettyNameCall()
{
    QDBusMessage get = QDBusMessage::createMethodCall(hostnamedService, "/org/freedesktop/hostname1",
                                                      "org.freedesktop.DBus.Properties", "Get");
    get << hostnamedService << QStringLiteral("PrettyHostname");
    return get;
}

// Used only to test whether a name is blank; the names themselves are returned with their spaces.
std::string trimmed(const std::string& text) { return qs(text).trimmed().toStdString(); }

}  // namespace

std::string PhoneLinkSettings::official() { return TOVRIN_RELAY_URL; }

// Takes the first name that is not blank: pretty name, host name, then the fixed fallback. A
// pretty name of "  " with the host name "desk" gives "desk".
std::string PhoneLinkSettings::computerName(const std::optional<std::string>& prettyName, const std::string& hostName)
{
    if (prettyName && !trimmed(*prettyName).empty()) {
        return *prettyName;
    }
    if (!trimmed(hostName).empty()) {
        return hostName;
    }
    return std::string(PhoneLinkHost::fallbackComputerName);
}

ComputerName::ComputerName(QDBusConnection bus)
    : hostnamed_(std::make_unique<LateService>(std::move(bus), hostnamedService))
{
}

ComputerName::~ComputerName() = default;

// Records an answer in said_, which has two levels: the outer optional tells whether the service
// has answered at all, the inner one whether it had a pretty name.
void ComputerName::keep(const QDBusMessage& answer)
{
    // A late reply only says that the wait ran out. Leaving said_ alone lets the name from an
    // earlier answer stand.
    if (isLateReply(answer)) {
        return;
    }
    if (answer.type() != QDBusMessage::ReplyMessage || answer.arguments().isEmpty()) {
        // Missing, or refusing: no pretty name.
        said_ = std::optional<std::string>();
        return;
    }
    // Get returns one argument, a variant holding the string. An empty string is stored as it is,
    // and computerName() then passes over it as blank.
    said_ = answer.arguments().first().value<QDBusVariant>().variant().toString().toStdString();
}

// Normally waits for the service's answer for a limited time. Once an answer has come late, it
// returns the remembered name at once and asks in the background. For example, a first call that
// times out gives the host name; "Desk" then arrives late, and the next call gives "Desk" without
// waiting.
std::string ComputerName::name()
{
    const std::string hostName = QSysInfo::machineHostName().toStdString();
    // Both are needed: without an earlier answer there is nothing to return at once, so the call
    // below waits.
    if (said_ && answersLate_) {
        // It kept the click before waiting: its name from then, asked afresh
        // for the next click.
        QElapsedTimer asked;
        // Started before the request goes out and copied into the callback, so it measures the
        // whole round trip.
        asked.start();
        hostnamed_->send(prettyNameCall(), [this, asked](const QDBusMessage& answer) {
            keep(answer);
            if (!isLateReply(answer)) {
                // An answer within the blocking limit clears the flag, so the next call waits
                // again and gets a fresh name; a slower one keeps the background path.
                answersLate_ = asked.elapsed() > LateService::blockingLimit.count();
            }
        });
        return PhoneLinkSettings::computerName(*said_, hostName);
    }
    // The callback takes an answer that comes after the wait was given up. It is too late for this
    // call, but it fills said_ and sends the next call down the path above.
    const QDBusMessage answer = hostnamed_->call(prettyNameCall(), [this](const QDBusMessage& late) {
        keep(late);
        if (!isLateReply(late)) {
            answersLate_ = true;
        }
    });
    if (!isLateReply(answer)) {
        answersLate_ = false;
    }
    keep(answer);
    // Not had in time: the name it gave before, if it gave one.
    return PhoneLinkSettings::computerName(said_.value_or(std::nullopt), hostName);
}

// Created on first use, so the system bus is not asked for until a name is needed.
ComputerName& PhoneLinkSettings::names()
{
    if (!names_) {
        names_ = std::make_unique<ComputerName>(QDBusConnection::systemBus());
    }
    return *names_;
}

PhoneLinkSettings::PhoneLinkSettings(PhoneLinkHost& host, std::shared_ptr<UserDefaults> defaults, QWidget* parent)
    : PhoneLinkSettings(host, std::move(defaults), official(), parent)
{
}

// Takes the built-in relay address as a parameter; the constructor above passes official().
PhoneLinkSettings::PhoneLinkSettings(PhoneLinkHost& host, std::shared_ptr<UserDefaults> defaults, std::string builtIn,
                               QWidget* parent)
    : QWidget(parent), host_(&host), defaults_(std::move(defaults)), builtIn_(std::move(builtIn))
{
    setObjectName("mobileSettings");
    const auto stored = defaults_->stringValue(providerKey);
    // A stored value other than the official one counts as custom. With nothing stored, the
    // official provider is chosen if there is a built-in address, otherwise the custom one.
    provider_ = stored ? (*stored == officialProvider ? std::string(officialProvider) : std::string(customProvider))
                       : std::string(builtIn_.empty() ? customProvider : officialProvider);
    // Must come before refresh(), which uses the widgets without checking that they exist.
    build();
    connect(&host, &PhoneLinkHost::changed, this, &PhoneLinkSettings::refresh);
    refresh();
}

PhoneLinkSettings::~PhoneLinkSettings() = default;

// The custom address as last typed, or empty when none was stored.
std::string PhoneLinkSettings::custom() const { return defaults_->stringValue(customKey).value_or(std::string()); }

// Can be empty for either provider, so callers check before inviting.
std::string PhoneLinkSettings::relayInUse() const { return provider_ == officialProvider ? builtIn_ : custom(); }

bool PhoneLinkSettings::confirming() const { return confirm_ && confirm_->isVisible(); }

// Creates both sections with all their rows, whatever the current state; which of them show is
// left to refresh(). Called once, from the constructor.
void PhoneLinkSettings::build()
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);

    auto* heading = new QLabel(localized("mobile.title"), this);
    heading->setObjectName("mobile.title");
    heading->setFont(CardLook::font(CardLook::TextStyle::headline));
    column->addWidget(heading);

    // ---- paired
    paired_ = new QWidget(this);
    paired_->setObjectName("mobile.pairedSection");
    auto* pairedColumn = new QVBoxLayout(paired_);
    pairedColumn->setContentsMargins(0, 0, 0, 0);
    pairedColumn->setSpacing(6);
    auto* nameRow = new QHBoxLayout;
    auto* nameLabel = new QLabel(localized("mobile.paired"), paired_);
    nameLabel->setObjectName("mobile.paired");
    nameLabel->setFont(CardLook::font(CardLook::TextStyle::callout));
    // The phone's own name, cut with "…" within the row.
    deviceName_ = new OneLineLabel(paired_);
    deviceName_->setObjectName("mobile.deviceName");
    deviceName_->setFont(CardLook::font(CardLook::TextStyle::callout));
    deviceName_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // Ties the label to the value beside it, which also lets assistive tools read the two
    // together.
    nameLabel->setBuddy(deviceName_);
    nameLabel->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    nameRow->addWidget(nameLabel);
    nameRow->addWidget(deviceName_, 1);
    pairedColumn->addLayout(nameRow);
    auto* deviceRelay = new WrappedLabel(paired_);
    deviceRelay->setObjectName("mobile.deviceRelay");
    deviceRelay_ = deviceRelay;
    deviceRelay_->setFont(CardLook::font(CardLook::TextStyle::caption));
    // Lets the user select and copy the relay address.
    deviceRelay_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    pairedColumn->addWidget(deviceRelay_);
    pairedReconnecting_ = secondary(paired_, "mobile.reconnecting", localized("mobile.reconnecting"), CardLook::TextStyle::callout);
    pairedColumn->addWidget(pairedReconnecting_);
    revokeWait_ = waitRow(paired_, "mobile.revoking", "mobile.revoking");
    pairedColumn->addWidget(revokeWait_);
    auto* revokeRow = new QHBoxLayout;
    revoke_ = new QPushButton(localized("mobile.revoke"), paired_);
    revoke_->setObjectName("mobile.revoke");
    // Only possible now that revoke_ is set; later palette changes come through changeEvent().
    restyleRevoke();
    connect(revoke_, &QPushButton::clicked, this, &PhoneLinkSettings::askToRevoke);
    revokeRow->addWidget(revoke_);
    revokeRow->addStretch(1);
    pairedColumn->addLayout(revokeRow);
    column->addWidget(paired_);

    // ---- not paired
    unpaired_ = new QWidget(this);
    unpaired_->setObjectName("mobile.unpairedSection");
    auto* unpairedColumn = new QVBoxLayout(unpaired_);
    unpairedColumn->setContentsMargins(0, 0, 0, 0);
    unpairedColumn->setSpacing(6);

    auto* providerRow = new QHBoxLayout;
    auto* providerLabel = new QLabel(localized("mobile.provider"), unpaired_);
    providerLabel->setFont(CardLook::font(CardLook::TextStyle::callout));
    providerPicker_ = new QComboBox(unpaired_);
    providerPicker_->setObjectName("mobile.provider");
    // Each item carries its provider id as data, so what is stored does not depend on the
    // translated text. The order matters: refresh() selects official as index 0 and custom as
    // index 1.
    providerPicker_->addItem(localized("mobile.official"), qs(std::string(officialProvider)));
    providerPicker_->addItem(localized("mobile.custom"), qs(std::string(customProvider)));
    providerPicker_->setAccessibleName(localized("mobile.provider"));
    providerLabel->setBuddy(providerPicker_);
    // activated comes only from the user's choice, not from setCurrentIndex(), so refresh() can
    // set the picker without calling setProvider() again.
    connect(providerPicker_, &QComboBox::activated, this,
            [this](int index) { setProvider(providerPicker_->itemData(index).toString().toStdString()); });
    providerRow->addWidget(providerLabel);
    providerRow->addStretch(1);
    providerRow->addWidget(providerPicker_);
    unpairedColumn->addLayout(providerRow);

    addressRow_ = new QWidget(unpaired_);
    auto* addressLayout = new QHBoxLayout(addressRow_);
    addressLayout->setContentsMargins(0, 0, 0, 0);
    auto* addressLabel = new QLabel(localized("mobile.address"), addressRow_);
    addressLabel->setFont(CardLook::font(CardLook::TextStyle::callout));
    address_ = new QLineEdit(addressRow_);
    address_->setObjectName("mobile.address");
    address_->setPlaceholderText(QStringLiteral("https://…"));
    address_->setAccessibleName(localized("mobile.address"));
    address_->setText(qs(custom()));
    addressLabel->setBuddy(address_);
    // textEdited is likewise silent when refresh() calls setText(). Every edit is stored at once,
    // so custom() and the field agree before refresh() compares them.
    connect(address_, &QLineEdit::textEdited, this, [this](const QString& text) {
        defaults_->setString(customKey, text.toStdString());
        refresh();
    });
    addressLayout->addWidget(addressLabel);
    addressLayout->addWidget(address_, 1);
    unpairedColumn->addWidget(addressRow_);

    unpublished_ = secondary(unpaired_, "mobile.unpublished", localized("mobile.unpublished"), CardLook::TextStyle::callout);
    unpairedColumn->addWidget(unpublished_);
    storeMissing_ = secondary(unpaired_, "mobile.storeMissing", {}, CardLook::TextStyle::callout);
    unpairedColumn->addWidget(storeMissing_);

    code_ = new QWidget(unpaired_);
    code_->setObjectName("mobile.code");
    auto* codeColumn = new QVBoxLayout(code_);
    codeColumn->setContentsMargins(0, 0, 0, 0);
    codeColumn->setSpacing(6);
    codeImage_ = new QLabel(code_);
    codeImage_->setObjectName("mobile.qr");
    // The same square that showCode() fills; the two sizes must change together.
    codeImage_->setFixedSize(codeSide + 2 * codeMargin, codeSide + 2 * codeMargin);
    codeImage_->setAccessibleName(localized("mobile.scanHint"));
    codeColumn->addWidget(codeImage_, 0, Qt::AlignLeft);
    auto* hint = secondary(code_, "mobile.scanHint", localized("mobile.scanHint"), CardLook::TextStyle::caption);
    // As wide as the code, on as many lines as it needs.
    hint->setFixedWidth(codeSide + 2 * codeMargin);
    // A wrapping label's height follows from its width, so it is worked out for the width just
    // fixed.
    hint->setFixedHeight(hint->heightForWidth(codeSide + 2 * codeMargin));
    codeColumn->addWidget(hint);
    unpairedColumn->addWidget(code_);

    progress_ = progressRow(unpaired_);
    unpairedColumn->addWidget(progress_);
    saveWait_ = waitRow(unpaired_, "mobile.saving", "mobile.saving");
    unpairedColumn->addWidget(saveWait_);
    lookWait_ = waitRow(unpaired_, "mobile.looking", "mobile.looking");
    unpairedColumn->addWidget(lookWait_);
    // A revoke a quit left waiting, done before the pairing is looked for.
    revokeLeftWait_ = waitRow(unpaired_, "mobile.revokeLeft", "mobile.revoking");
    unpairedColumn->addWidget(revokeLeftWait_);

    auto* buttons = new QHBoxLayout;
    cancel_ = new QPushButton(localized("mobile.cancel"), unpaired_);
    cancel_->setObjectName("mobile.cancel");
    connect(cancel_, &QPushButton::clicked, this, [this] {
        // A phone that enrolled is being kept: it is paired once the store
        // answers, so a cancel now would only hide it.
        if (host_ && !host_->keepingPairing()) host_->cancelInvite();
    });
    generate_ = new QPushButton(localized("mobile.generate"), unpaired_);
    generate_->setObjectName("mobile.generate");
    connect(generate_, &QPushButton::clicked, this, [this] {
        // Read at the click, so the provider and address last chosen count. With no address,
        // nothing is asked of the host.
        const std::string relay = relayInUse();
        if (host_ && !relay.empty()) host_->invite(relay, macName());
    });
    buttons->addWidget(cancel_);
    buttons->addWidget(generate_);
    buttons->addStretch(1);
    unpairedColumn->addLayout(buttons);
    column->addWidget(unpaired_);

    // Placed outside both sections, so an error can show whether or not a phone is paired.
    error_ = secondary(this, "mobile.error", {}, CardLook::TextStyle::caption);
    error_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(error_);
}

// Any id other than the official one is taken as custom, then saved and shown.
void PhoneLinkSettings::setProvider(const std::string& provider)
{
    provider_ = provider == officialProvider ? std::string(officialProvider) : std::string(customProvider);
    defaults_->setString(providerKey, provider_);
    refresh();
}

// Brings all the widgets in line with the host and the stored choices. It is safe to repeat, since
// it derives everything anew and keeps an unchanged pair code as drawn.
void PhoneLinkSettings::refresh()
{
    if (!host_) {
        return;
    }
    const PhoneLinkHost& host = *host_;
    // A revoke under way is not asked for twice.
    if (confirm_ && (host.device() != revoking_ || host.revoking())) {
        // The question also closes when the paired phone is no longer the one it was asked about.
        confirm_->reject();
    }
    // Comes before the status is worked out, because the status depends on whether a code is
    // actually on show.
    showCode();
    // One status at a time, the true one.
    using Line = PhoneLinkStatus::Line;
    const PhoneLinkStatus status =
        PhoneLinkStatus::of(PhoneLinkStatus::Facts::of(host, codeShown_.has_value(), !relayInUse().empty()));
    const bool paired = host.device().has_value();
    paired_->setVisible(paired);
    unpaired_->setVisible(!paired);
    if (paired) {
        deviceName_->setText(qs(host.device()->name));
        deviceRelay_->setText(qs(host.device()->server));
        pairedReconnecting_->setVisible(status.line == Line::reconnecting);
        revokeWait_->setVisible(status.line == Line::revoking);
        revoke_->setEnabled(status.revokeEnabled);
    } else if (confirm_) {
        // Nothing left to revoke.
        confirm_->reject();
    }

    // While an invite is open the provider and address are locked, since the invite was made with
    // that relay.
    const bool inviting = host.inviting();
    providerPicker_->setCurrentIndex(provider_ == officialProvider ? 0 : 1);
    providerPicker_->setEnabled(!inviting);
    const bool customChosen = provider_ != officialProvider;
    addressRow_->setVisible(customChosen);
    address_->setEnabled(!inviting);
    // setText() moves the cursor to the end, so it is called only when the stored address differs;
    // otherwise typing in the middle of the address would be disturbed.
    if (address_->text().toStdString() != custom()) {
        address_->setText(qs(custom()));
    }
    unpublished_->setVisible(!customChosen && builtIn_.empty());
    const auto& storeProblem = host.storeProblem();
    storeMissing_->setText(storeProblem ? qs(Strings::format("mobile.storeMissing", {*storeProblem})) : QString());
    storeMissing_->setVisible(status.line == Line::storeMissing);

    // The wait rows, the code and the store message each test for a different value of
    // status.line, so at most one of them shows.
    code_->setVisible(status.line == Line::code);
    progress_->setVisible(status.line == Line::connecting);
    cancel_->setVisible(inviting);
    cancel_->setEnabled(status.cancelEnabled);
    // Cancel and generate take turns: one shows during an invite, the other outside it.
    generate_->setVisible(!inviting);
    saveWait_->setVisible(status.line == Line::keeping);
    lookWait_->setVisible(status.line == Line::looking);
    revokeLeftWait_->setVisible(status.line == Line::revokingLeft);
    generate_->setEnabled(status.generateEnabled);

    error_->setText(qs(host.errorText()));
    error_->setVisible(status.error);
}

void PhoneLinkSettings::restyleRevoke()
{
    if (revoke_ == nullptr) {
        return;
    }
    // Starts from the section's current palette, so the button follows the theme apart from what
    // makeDestructive() changes.
    QPalette destructive = palette();
    CardLook::makeDestructive(destructive);
    revoke_->setPalette(destructive);
}

void PhoneLinkSettings::changeEvent(QEvent* event)
{
    // The button has a palette of its own, which must be rebuilt from the new colours. Setting it
    // on the child sends this widget no new PaletteChange, so this does not loop.
    if (event->type() == QEvent::PaletteChange) {
        restyleRevoke();
    }
    QWidget::changeEvent(event);
}

void PhoneLinkSettings::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // The store may have been set up, or gone, since the section last showed.
    if (host_ && !host_->device()) {
        host_->checkStore();
    }
}

// Keeps the picture and codeShown_ in step with the host's code. codeShown_ is set only once a
// picture is in place, so it tells refresh() that there is something to scan. The caller must have
// checked host_.
void PhoneLinkSettings::showCode()
{
    const PhoneLinkHost& host = *host_;
    if (!host.inviting()) {
        // Forgetting the code makes the next invite draw its picture afresh, even if the code were
        // the same.
        codeShown_.reset();
        return;
    }
    if (host.qr() && host.qr() != codeShown_) {
        // Cleared before drawing: if no image can be made, the old code is gone and the next
        // refresh() tries again.
        codeShown_.reset();
        codeImage_->clear();
        if (const auto image = PairCodeImage::make(*host.qr()); image && !image->isNull()) {
            // Hard module edges: a scaled code must not be smoothed.
            // Each module a whole number of screen pixels, the largest with
            // which the code and a quiet zone of 4 modules fit the framed
            // square: uneven modules of 2 and 3 pixels defeat readers.
            const qreal ratio = devicePixelRatioF();
            // The square's side in screen pixels: 200 logical pixels at a ratio of 1.5 make 300.
            const int total = static_cast<int>((codeSide + 2 * codeMargin) * ratio);
            const int margin = PairCodeImage::marginPixels;
            // Cuts off the image's own margin, leaving only modules; the white fill below supplies
            // the quiet zone instead.
            const QImage modules = image->copy(margin, margin, image->width() - 2 * margin, image->height() - 2 * margin);
            const int count = std::max(1, modules.width() / PairCodeImage::modulePixels);
            // The 8 is the quiet zone, 4 modules on each side. With total 200 and 33 modules, 200
            // / 41 gives 4 pixels per module, so the code is 132 pixels wide if codeSide allows
            // it, with 34 white pixels on each side.
            const int unit = std::max(1, total / (count + 8));
            const int drawn = std::min(unit * count, static_cast<int>(codeSide * ratio));
            const QImage scaled = modules.scaled(drawn, drawn, Qt::KeepAspectRatio, Qt::FastTransformation);
            // Drawn in screen pixels, centred on whole pixels.
            QPixmap framed(total, total);
            framed.fill(Qt::white);
            QPainter painter(&framed);
            painter.drawImage(QPoint((total - scaled.width()) / 2, (total - scaled.height()) / 2), scaled);
            painter.end();
            // Set after painting, so the drawing above works in plain screen pixels and the label
            // then shows the pixmap at its logical size.
            framed.setDevicePixelRatio(ratio);
            codeImage_->setPixmap(framed);
            codeShown_ = host.qr();
        }
    } else if (!host.qr()) {
        // An invite is open but has no code yet, so an earlier picture must not stay up.
        codeShown_.reset();
        codeImage_->clear();
    }
}

// Asks before revoking, with one dialog at a time; a second click brings the open one back.
void PhoneLinkSettings::askToRevoke()
{
    if (host_ && host_->revoking()) {
        return;
    }
    if (confirm_) {
        confirm_->show();
        return;
    }
    if (!host_ || !host_->device()) {
        return;
    }
    // Remembers which phone the question is about, so that an answer cannot fall on another one
    // paired in the meantime.
    revoking_ = host_->device();
    auto* dialog = new QMessageBox(this);
    dialog->setObjectName("mobile.confirm");
    dialog->setWindowTitle(localized("mobile.revoke"));
    dialog->setText(localized("mobile.revoke"));
    dialog->setTextFormat(Qt::PlainText);
    dialog->setIcon(QMessageBox::Warning);
    auto* revoke = dialog->addButton(localized("mobile.revoke"), QMessageBox::DestructiveRole);
    revoke->setObjectName("mobile.confirm.revoke");
    auto* keep = dialog->addButton(QMessageBox::Cancel);
    keep->setObjectName("mobile.confirm.cancel");
    // Enter and Escape both keep the pairing; revoking takes a deliberate choice of the other
    // button.
    dialog->setDefaultButton(keep);
    dialog->setEscapeButton(keep);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QMessageBox::buttonClicked, this, [this, revoke](QAbstractButton* clicked) {
        // Checked again at the click, as the host or its phone may have changed while the question
        // was open.
        if (clicked == revoke && host_ && host_->device() == revoking_) {
            host_->revoke();
        }
    });
    confirm_ = dialog;
    // open() returns at once, unlike exec(), so host changes still reach refresh(), which can
    // close the dialog through confirm_.
    dialog->open();
}

}  // namespace tovrin
