/*
 * Asks for, stores and removes the password of one Wi-Fi network, and draws the button that leads
 * there. Showing the sheet starts a check of the store. Save, import and forget pass through
 * begin(), which allows one operation at a time, then run(), which calls the store off the main
 * thread, and finish(). Checks and operations draw their numbers from one counter, so an answer or
 * timer can be matched to what it belongs to. When a time limit passes, giveUp() frees the sheet,
 * and checked() or late() takes in an answer that still arrives.
 */
#include "Tovrin/WiFi/WiFiPasswordEditor.hpp"

#include "Tovrin/Look/FittedText.hpp"
#include "Tovrin/Look/CardLook.hpp"
#include "Tovrin/Look/CardSymbols.hpp"
#include "Tovrin/Look/QtText.hpp"
#include "Tovrin/Look/Strings.hpp"
#include "Tovrin/Look/WorkspaceControls.hpp"
#include "Tovrin/WiFi/WiFiTexts.hpp"
#include "Tovrin/WiFiEngine/WiFiController.hpp"
#include "TovrinPlatform/OffMainThread.hpp"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace tovrin {

namespace {

// SSIDs, names and messages come from outside: never read as markup.
void setSecondary(QWidget* widget)
{
    // The colour comes from the parent's palette, so the widget must have a parent. Its own
    // palette may already carry the secondary tone from an earlier call.
    QPalette palette = widget->palette();
    CardLook::setEnabledColor(palette, QPalette::WindowText, CardLook::secondary(widget->parentWidget()->palette()));
    widget->setPalette(palette);
}

// A hairline across the sheet.
class SheetDivider final : public QWidget {
public:
    explicit SheetDivider(QWidget* parent) : QWidget(parent) { setFixedHeight(1); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter(this).fillRect(rect(), CardLook::withOpacity(CardLook::primary(palette()), 0.15));
    }
};

// What the sheet shows when its wait for `source` ran out.
SecretStoreError noAnswer(std::chrono::milliseconds limit, SecretSource source)
{
    // Whole seconds, rounded down: 15000 ms reads "15 seconds", 1000 ms and 1500 ms both read "1
    // second".
    const auto seconds = limit.count() / 1000;
    return SecretStoreError{SecretStoreStatus::notAvailable,
                            "no answer within " + std::to_string(seconds) + (seconds == 1 ? " second" : " seconds"),
                            source};
}

SecretStoreError storeAbsent() { return SecretStoreError{SecretStoreStatus::notAvailable, "no secret store"}; }

// The radio stays alive in the frame for as long as the import runs.
QCoro::Task<SecretStoreResult<std::string>> importThrough(std::shared_ptr<WiFiRadio> radio, std::string ssid)
{
    co_return co_await radio->importSystemPassword(std::move(ssid));
}

}  // namespace

// ---- sheet ---------------------------------------------------------------------

WiFiPasswordEditor::Services WiFiPasswordEditor::services(const WiFiController& controller)
{
    // Takes the store and the radio out of the controller, so the sheet holds no reference to the
    // controller itself. Without a radio the import function stays empty, which startImport()
    // reports as not available.
    Services services;
    services.store = controller.passwordStore();
    if (auto radio = controller.radio()) {
        // The lambda only forwards. Were it a coroutine itself, its captures would live in the
        // lambda object and not in the coroutine's frame; the parameters of importThrough() are
        // copied into the frame.
        services.importSystemPassword = [radio](std::string ssid) { return importThrough(radio, std::move(ssid)); };
    }
    return services;
}

WiFiPasswordEditor::WiFiPasswordEditor(std::string ssid, std::function<void(bool)> onChange, Services services,
                                       QWidget* parent)
    : QDialog(parent), ssid_(std::move(ssid)), onChange_(std::move(onChange)), services_(std::move(services))
{
    setObjectName("passwordSheet");
    setWindowTitle(wifiText("Wi-Fi password"));
    // With the width fixed, the adjustSize() in refresh() changes only the height as rows and
    // messages come and go.
    setFixedWidth(sheetWidth);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(22, 22, 22, 22);
    column->setSpacing(15);

    auto* headingRow = new QHBoxLayout;
    headingRow->setSpacing(8);
    symbol_ = new QLabel(this);
    heading_ = new QLabel(wifiText("Wi-Fi password"), this);
    heading_->setObjectName("passwordSheet.heading");
    headingRow->addWidget(symbol_);
    headingRow->addWidget(heading_);
    headingRow->addStretch(1);
    column->addLayout(headingRow);

    // The network's name wraps within the sheet, inside a word where it must.
    name_ = new WrappedLabel(this);
    name_->setObjectName("passwordSheet.ssid");
    name_->setText(qs(ssid_));
    column->addWidget(name_);

    hint_ = new QLabel(wifiText("Enter the network password once to allow automatic switching."), this);
    hint_->setObjectName("passwordSheet.hint");
    hint_->setWordWrap(true);
    column->addWidget(hint_);

    password_ = new QLineEdit(this);
    password_->setObjectName("passwordSheet.password");
    password_->setEchoMode(QLineEdit::Password);
    password_->setPlaceholderText(wifiText("Wi-Fi password"));
    password_->setAccessibleName(wifiText("Wi-Fi password"));
    column->addWidget(password_);

    savedRow_ = new QWidget(this);
    savedRow_->setObjectName("passwordSheet.saved");
    auto* savedColumn = new QVBoxLayout(savedRow_);
    savedColumn->setContentsMargins(0, 0, 0, 0);
    savedColumn->setSpacing(15);
    auto* savedLine = new QHBoxLayout;
    savedLine->setSpacing(6);
    savedSymbol_ = new QLabel(savedRow_);
    auto* savedText = new QLabel(wifiText("Password saved in Tovrin"), savedRow_);
    savedLine->addWidget(savedSymbol_);
    savedLine->addWidget(savedText);
    savedLine->addStretch(1);
    savedColumn->addLayout(savedLine);
    forget_ = new QPushButton(wifiText("Forget saved password"), savedRow_);
    forget_->setObjectName("passwordSheet.forget");
    // Buttons in a QDialog are auto-default unless told otherwise, and Return could then press one
    // of them. Turning it off here and on the other buttons leaves Return to Save.
    forget_->setAutoDefault(false);
    savedColumn->addWidget(forget_, 0, Qt::AlignLeft);
    column->addWidget(savedRow_);

    import_ = new QPushButton(wifiText("Import from NetworkManager…"), this);
    import_->setObjectName("passwordSheet.import");
    import_->setAutoDefault(false);
    column->addWidget(import_, 0, Qt::AlignLeft);

    message_label_ = plainLabel(this);
    message_label_->setObjectName("passwordSheet.message");
    message_label_->setWordWrap(true);
    message_label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(message_label_);

    column->addWidget(new SheetDivider(this));

    auto* bottom = new QHBoxLayout;
    bottom->setSpacing(8);
    progress_ = new QProgressBar(this);
    progress_->setObjectName("passwordSheet.progress");
    // An empty range makes the bar a busy indicator, as the length of the wait is not known.
    progress_->setRange(0, 0);
    progress_->setTextVisible(false);
    progress_->setFixedSize(48, 8);
    // Keeps its place in the row while hidden, so the buttons never move.
    QSizePolicy keep = progress_->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    progress_->setSizePolicy(keep);
    bottom->addWidget(progress_, 0, Qt::AlignVCenter);
    bottom->addStretch(1);
    cancel_ = new QPushButton(wifiText("Cancel"), this);
    cancel_->setObjectName("passwordSheet.cancel");
    cancel_->setAutoDefault(false);
    save_ = new QPushButton(wifiText("Save"), this);
    save_->setObjectName("passwordSheet.save");
    save_->setDefault(true);
    bottom->addWidget(cancel_);
    bottom->addWidget(save_);
    column->addLayout(bottom);

    // Each edit runs refresh(), which enables Save only while the field has text.
    connect(password_, &QLineEdit::textChanged, this, &WiFiPasswordEditor::refresh);
    connect(save_, &QPushButton::clicked, this, &WiFiPasswordEditor::save);
    connect(cancel_, &QPushButton::clicked, this, &WiFiPasswordEditor::reject);
    connect(import_, &QPushButton::clicked, this, &WiFiPasswordEditor::startImport);
    connect(forget_, &QPushButton::clicked, this, &WiFiPasswordEditor::askForget);

    // Fonts and pixmaps first, since refresh() ends by fitting the sheet to its contents.
    restyle();
    refresh();
}

WiFiPasswordEditor::~WiFiPasswordEditor() = default;

void WiFiPasswordEditor::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // A dialog can be shown more than once; the check belongs to the first time only.
    if (!checkStarted_) {
        checkStarted_ = true;
        check();
    }
}

void WiFiPasswordEditor::reject()
{
    // Cancel and Escape both arrive here. While an operation runs they are refused, but not for
    // long: giveUp() clears working_ once the limit has passed.
    if (working_) {
        return;
    }
    QDialog::reject();
}

void WiFiPasswordEditor::closeEvent(QCloseEvent* event)
{
    // The same rule for closing the window, where the event itself has to be ignored to keep the
    // sheet open.
    if (working_) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

void WiFiPasswordEditor::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::PaletteChange) {
        restyle();
    }
    QDialog::changeEvent(event);
}

// Runs call on another thread with the store alone, so it must not touch the sheet. The result
// comes back on the main thread: to landed if the sheet still exists, which is why landed may
// capture this, or else to orphaned, which may be empty and must not use any member.
template <class T>
void WiFiPasswordEditor::offMainThread(std::function<SecretStoreResult<T>(const WiFiPasswordStore&)> call,
                                       std::function<void(SecretStoreResult<T>)> landed,
                                       std::function<void(SecretStoreResult<T>)> orphaned)
{
    QPointer<WiFiPasswordEditor> self(this);
    // The namespace has to be named, because the member function of the same name hides the free
    // one. The store is copied into the call, so it does not depend on the sheet's members.
    tovrin::offMainThread([store = services_.store, call = std::move(call)] { return call(*store); },
                          // Back on the main thread, where the sheet is checked before use.
                          [self, landed = std::move(landed), orphaned = std::move(orphaned)](SecretStoreResult<T> result) {
                              if (self) {
                                  landed(result);
                              } else if (orphaned) {
                                  orphaned(result);
                              }
                          });
}

void WiFiPasswordEditor::check()
{
    // The number comes from the same counter as the operations, so the two kinds cannot be mixed
    // up. If the check is number 1 and a save number 2, a timer with 1 does not touch the save.
    // Zero in check_ means that no check is awaited.
    const std::uint64_t check = check_ = ++next_;
    if (!services_.store) {
        checked(check, tl::unexpected(storeAbsent()));
        return;
    }
    // Not cancelled when the answer comes in time: check_ is then 0 and the number matches no
    // operation, so giveUp() does nothing. The timer is tied to the sheet and goes with it.
    QTimer::singleShot(services_.limit, this, [this, check] { giveUp(check); });
    // A store that answers may still have nowhere to keep a password: the
    // sheet says so when it opens, not only once Save fails.
    offMainThread<Checked>(
        [ssid = ssid_](const WiFiPasswordStore& store) -> SecretStoreResult<Checked> {
            const auto saved = store.contains(ssid);
            // If the store cannot be read, the whole check fails. If it can be read but not
            // written, the check succeeds and carries the reason in cannotSave, so a saved
            // password is still shown.
            if (!saved) {
                return tl::unexpected(saved.error());
            }
            const auto ready = store.canSave();
            return Checked{*saved, ready ? std::nullopt : std::optional<SecretStoreError>(ready.error())};
        },
        [this, check](SecretStoreResult<Checked> result) { checked(check, result); });
}

void WiFiPasswordEditor::checked(std::uint64_t check, const SecretStoreResult<Checked>& result)
{
    if (check != check_) {
        // The answer of a check given up still tells what is saved; the
        // message it left goes unless an operation has said more since.
        if (check != 0 && check == lateCheck_) {
            // Cleared so that a late answer is used once.
            lateCheck_ = 0;
            if (result) {
                saved_ = result->saved;
            }
            // The message is changed only if it is still the timeout text this check left. A
            // failure then shows its own error, a store that cannot save shows its reason, and a
            // good answer clears the line.
            if (!working_ && lateCheckMessage_ && message_ == lateCheckMessage_) {
                message_ = result ? (result->cannotSave ? std::optional<std::string>(result->cannotSave->description())
                                                        : std::nullopt)
                                  : std::optional<std::string>(result.error().description());
            }
            refresh();
        }
        return;
    }
    // From here on the check's timer finds nothing to give up.
    check_ = 0;
    if (result) {
        saved_ = result->saved;
        if (result->cannotSave && !working_) {
            message_ = result->cannotSave->description();
        }
    } else if (!working_) {
        // A running operation's own outcome is the message that counts.
        message_ = result.error().description();
    }
    refresh();
}

// The gate for save, import and forget. It returns false, with nothing changed, while another
// operation runs. Otherwise it clears the old message, takes a new number and starts the time
// limit. The caller reads operation_ afterwards and must bring the operation to finish(), or the
// sheet stays locked until the limit.
bool WiFiPasswordEditor::begin(bool saving)
{
    if (working_) {
        return false;
    }
    working_ = true;
    saving_ = saving;
    // Names whom the timeout message will blame. startImport() changes it while it waits for the
    // system, and run() sets it back for the write.
    waitingOn_ = SecretSource::store;
    message_.reset();
    operation_ = ++next_;
    const std::uint64_t operation = operation_;
    // One timer covers the whole operation. In an import, reading the system password and writing
    // it to the store share the same limit.
    QTimer::singleShot(services_.limit, this, [this, operation] { giveUp(operation); });
    refresh();
    return true;
}

// Takes the operation's number as an argument because an import gets here only after a wait. The
// outcome goes to finish() in each case, also when there is no store, so that working_ is released
// in one place.
void WiFiPasswordEditor::run(std::uint64_t operation, Operation call)
{
    if (!services_.store) {
        finish(operation, tl::unexpected(storeAbsent()));
        return;
    }
    waitingOn_ = SecretSource::store;
    // The store's answer counts however late it comes: with the sheet gone,
    // the presenter still learns of a change.
    offMainThread<void>(
        [ssid = ssid_, call = std::move(call)](const WiFiPasswordStore& store) { return call(store, ssid); },
        [this, operation](SecretStoreResult<void> result) { finish(operation, result); },
        [onChange = onChange_, saving = saving_](SecretStoreResult<void> result) {
            // onChange and saving are copies made when the call started, since no member can be
            // read once the sheet has gone. A failure is not reported, as nothing was changed.
            if (result && onChange) {
                onChange(saving);
            }
        });
}

void WiFiPasswordEditor::save()
{
    // The text as it was when Save was pressed, spaces and all.
    const std::string typed = password_->text().toStdString();
    // The text is tested first, so an empty field neither starts an operation nor clears the
    // message on show.
    if (typed.empty() || !begin(true)) {
        return;
    }
    run(operation_, [typed](const WiFiPasswordStore& store, const std::string& ssid) { return store.save(typed, ssid); });
}

void WiFiPasswordEditor::startImport()
{
    if (!begin(true)) {
        return;
    }
    const std::uint64_t operation = operation_;
    // Tested after begin(), so that the failure takes the usual way through finish(): the message
    // appears and the controls are freed.
    if (!services_.importSystemPassword) {
        finish(operation, tl::unexpected(SecretStoreError{SecretStoreStatus::notAvailable, {}, SecretSource::networkSettings}));
        return;
    }
    waitingOn_ = SecretSource::networkSettings;
    // NetworkManager is awaited here; the store's write then goes to the pool.
    QCoro::connect(services_.importSystemPassword(ssid_), this, [this, operation](SecretStoreResult<std::string> found) {
        // Drops an answer that comes after the limit. If import 3 was given up and save 4 is
        // running, the number differs; if nothing is running, working_ is false. Without the test,
        // a password could be written after the sheet had declared the import ended.
        if (operation != operation_ || !working_) {
            return;
        }
        if (!found) {
            finish(operation, tl::unexpected(found.error()));
            return;
        }
        // The write keeps the import's number, so finish() and the running timer treat both steps
        // as one operation. The password is copied, as the write takes place on another thread.
        run(operation, [password = *found](const WiFiPasswordStore& store, const std::string& ssid) {
            return store.save(password, ssid);
        });
    });
}

void WiFiPasswordEditor::askForget()
{
    // confirmation_ keeps a second box from opening while the first one is up.
    if (working_ || confirmation_) {
        return;
    }
    auto* box = new QMessageBox(this);
    box->setObjectName("passwordSheet.confirmForget");
    box->setIcon(QMessageBox::Warning);
    box->setWindowTitle(wifiText("Forget saved password"));
    box->setTextFormat(Qt::PlainText);
    box->setText(wifiText("Forget saved password"));
    box->setInformativeText(qs(ssid_));
    // The message box would guess the format of the informative text.
    if (auto* informative = box->findChild<QLabel*>("qt_msgbox_informativelabel")) {
        informative->setTextFormat(Qt::PlainText);
        informative->setText(qs(ssid_));
    }
    auto* cancel = box->addButton(wifiText("Cancel"), QMessageBox::RejectRole);
    cancel->setObjectName("passwordSheet.confirmForget.cancel");
    auto* remove = box->addButton(wifiText("Delete"), QMessageBox::DestructiveRole);
    remove->setObjectName("passwordSheet.confirmForget.delete");
    // Return and Escape both lead to Cancel, so deleting takes a deliberate choice.
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    // The box frees itself when closed, and the finished handler clears the pointer to it.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    connect(box, &QMessageBox::finished, this, [this] { confirmation_.clear(); });
    connect(box, &QMessageBox::buttonClicked, this, [this, remove](QAbstractButton* clicked) {
        if (clicked == remove) {
            // After the box has gone, so the sheet's controls are reachable.
            QTimer::singleShot(0, this, &WiFiPasswordEditor::forget);
        }
    });
    confirmation_ = box;
    // open() returns at once and does not block, so the answer comes through the signals above.
    box->open();
}

void WiFiPasswordEditor::forget()
{
    if (!begin(false)) {
        return;
    }
    // begin(false) has marked the operation as a removal, so the presenter is told false once it
    // succeeds.
    run(operation_, [](const WiFiPasswordStore& store, const std::string& ssid) { return store.remove(ssid); });
}

// Ends the current operation. An answer for any other number, or for one already given up, goes to
// late() and leaves the running operation alone.
void WiFiPasswordEditor::finish(std::uint64_t operation, const SecretStoreResult<void>& result)
{
    if (operation != operation_ || !working_) {
        late(operation, result);
        return;
    }
    // On failure the sheet stays open with the typed password in place, so the user can try again.
    if (!result) {
        message_ = result.error().description();
        working_ = false;
        refresh();
        return;
    }
    password_->clear();
    const bool saving = saving_;
    // The callback may delete the sheet, so it is watched and no member is used afterwards unless
    // it is still there. working_ stays true during the call, so the sheet can neither be closed
    // by the user nor start another operation meanwhile.
    QPointer<WiFiPasswordEditor> self(this);
    if (onChange_) {
        onChange_(saving);
    }
    if (!self) {
        return;
    }
    working_ = false;
    accept();
}

void WiFiPasswordEditor::giveUp(std::uint64_t operation)
{
    // Timers of checks and of operations both end here, and the number tells which is meant.
    if (operation == check_) {
        check_ = 0;
        // Kept so that checked() still recognises the answer if it comes. A running operation
        // keeps its own message line; the timeout text is set only when the sheet is idle.
        lateCheck_ = operation;
        if (!working_) {
            message_ = noAnswer(services_.limit, SecretSource::store).description();
            lateCheckMessage_ = message_;
        }
        refresh();
        return;
    }
    // The usual case: the operation has ended before its timer fired.
    if (operation != operation_ || !working_) {
        return;
    }
    // Only the store's answer can still change something; a late answer of
    // NetworkManager is dropped, the import having ended.
    if (waitingOn_ == SecretSource::store) {
        // Records whether it was a save or a removal, because saving_ will be overwritten by the
        // next operation. If save 2 is given up and removal 3 started, the entry for 2 still says
        // true.
        givenUp_[operation] = saving_;
    }
    message_ = noAnswer(services_.limit, waitingOn_).description();
    // Remembered so that late() can tell whether the sheet still shows this text or something
    // newer.
    lateMessage_ = message_;
    // Frees the sheet although the store call may still be running on its thread; it cannot be
    // called back, only left to answer later.
    working_ = false;
    refresh();
}

void WiFiPasswordEditor::late(std::uint64_t operation, const SecretStoreResult<void>& result)
{
    const auto given = givenUp_.find(operation);
    // An operation that was not given up while waiting for the store has no entry, and its answer
    // is ignored.
    if (given == givenUp_.end()) {
        return;
    }
    const bool saving = given->second;
    givenUp_.erase(given);
    // What the sheet says of it, unless an operation has said more since.
    const bool ours = !working_ && message_ == lateMessage_;
    // A late failure has changed nothing in the sheet's picture of the store, so at most the
    // timeout text gives way to the real error.
    if (!result) {
        if (ours) {
            message_ = result.error().description();
            refresh();
        }
        return;
    }
    // The store did change after all: a late save makes the saved row appear, a late removal hides
    // it. Unlike finish(), this leaves the sheet open, since the user may be doing something else
    // by now.
    saved_ = saving;
    if (ours) {
        message_.reset();
    }
    refresh();
    // As in finish(), the callback may delete the sheet.
    QPointer<WiFiPasswordEditor> self(this);
    if (onChange_) {
        onChange_(saving);
    }
    if (self) {
        refresh();
    }
}

// Derives the state of all controls from working_, saved_, message_ and the typed text. Code that
// changes one of the first three calls this afterwards, unless the sheet is about to close.
void WiFiPasswordEditor::refresh()
{
    for (QWidget* control : {static_cast<QWidget*>(password_), static_cast<QWidget*>(forget_),
                             static_cast<QWidget*>(import_), static_cast<QWidget*>(cancel_)}) {
        control->setEnabled(!working_);
    }
    save_->setEnabled(!working_ && !password_->text().isEmpty());
    savedRow_->setVisible(saved_);
    message_label_->setVisible(message_.has_value());
    message_label_->setText(message_ ? qs(*message_) : QString());
    progress_->setVisible(working_);
    // The saved row and the message take room only while shown, so the sheet is fitted again each
    // time.
    adjustSize();
}

void WiFiPasswordEditor::restyle()
{
    const QPalette& p = palette();
    heading_->setFont(CardLook::font(CardLook::TextStyle::title2, QFont::Bold));
    symbol_->setPixmap(CardSymbols::pixmap("key", CardLook::primary(p), 20, devicePixelRatioF()));
    name_->setFont(CardLook::font(CardLook::TextStyle::headline));
    savedSymbol_->setPixmap(CardSymbols::pixmap("checkmark.circle", CardLook::green(p), 15, devicePixelRatioF()));
    setSecondary(hint_);
    setSecondary(message_label_);
    // Starts from the sheet's palette and not the button's, so that restyling again does not build
    // on colours already changed.
    QPalette destructive = p;
    CardLook::makeDestructive(destructive);
    forget_->setPalette(destructive);
}

// ---- missing-password button ---------------------------------------------------

namespace {
constexpr int symbolSize = 14;
constexpr int partSpacing = 5;
constexpr int leastSide = 18;
// Room between the edge, where the focus frame runs, and the symbol and text.
constexpr int frameGapX = 5;
constexpr int frameGapY = 4;
}  // namespace

MissingPasswordButton::MissingPasswordButton(std::string ssid, bool showNetwork, bool iconOnly,
                                             std::function<void()> action, QWidget* parent)
    : QAbstractButton(parent), ssid_(std::move(ssid)), showNetwork_(showNetwork), iconOnly_(iconOnly)
{
    setObjectName("missingPassword");
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setText(shownText());
    // The name holds the network even when only the icon is shown.
    // WiFiConnectionSummary::setValue() compares it to see whether its button still fits, so it
    // must stay equal to title().
    setAccessibleName(qs(title(ssid_)));
    setToolTip(wifiText("Set up Wi-Fi password…"));
    setFont(CardLook::font(CardLook::TextStyle::caption));
    QSizePolicy policy(iconOnly_ ? QSizePolicy::Fixed : QSizePolicy::Preferred, QSizePolicy::Preferred);
    // With text, the height depends on how often the text wraps, so layouts are told to ask
    // heightForWidth(). The icon alone has a fixed size.
    policy.setHeightForWidth(!iconOnly_);
    setSizePolicy(policy);
    connect(this, &QAbstractButton::clicked, this, [action = std::move(action)] {
        if (action) {
            action();
        }
    });
}

std::string MissingPasswordButton::title(const std::string& ssid)
{
    return Strings::format("wifi.Password required for %@", {ssid});
}

QString MissingPasswordButton::shownText() const
{
    if (iconOnly_) {
        return {};
    }
    return showNetwork_ ? qs(title(ssid_)) : wifiText("Wi-Fi password required");
}

// Where the text goes for a given button width. The left edge is 5 + 14 + 5 = 24, so a width of
// 129 leaves 129 - 24 - 5 = 100 for each line; at least 1 is kept for very narrow widths. The
// height of 10000 lets the text take as many lines as it needs.
QRect MissingPasswordButton::textRect(int width) const
{
    const int left = frameGapX + symbolSize + partSpacing;
    const int room = std::max(1, width - left - frameGapX);
    // An SSID longer than the line breaks inside itself.
    const QRect bounds = fontMetrics().boundingRect(QRect(0, 0, room, 10000),
                                                    wrapFlag(fontMetrics(), text(), room) | Qt::AlignLeft, text());
    return {left, frameGapY, bounds.width(), bounds.height()};
}

QSize MissingPasswordButton::sizeHint() const
{
    if (iconOnly_) {
        return {leastSide, leastSide};
    }
    // Room for the text on one line plus one spare pixel. A text 100 wide gives 10 + 14 + 5 + 100
    // + 1 = 130, and textRect(130) then has 101 to place it in, so it does not wrap.
    const int width = 2 * frameGapX + symbolSize + partSpacing + fontMetrics().horizontalAdvance(text()) + 1;
    return {std::max(leastSide, width), std::max(leastSide, fontMetrics().height() + 2 * frameGapY)};
}

QSize MissingPasswordButton::minimumSizeHint() const
{
    if (iconOnly_) {
        return {leastSide, leastSide};
    }
    // Narrower than the text on purpose, as it can wrap. With an average character of 6 pixels the
    // least width is 18 + 10 + 48 = 76.
    return {leastSide + 2 * frameGapX + fontMetrics().averageCharWidth() * 8, leastSide + 2 * frameGapY};
}

int MissingPasswordButton::heightForWidth(int width) const
{
    if (iconOnly_) {
        return leastSide;
    }
    // Two lines of 13 pixels need 26 + 8 = 34. A short text still gets at least leastSide.
    return std::max(leastSide, textRect(width).height() + 2 * frameGapY);
}

void MissingPasswordButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPalette& p = palette();
    const QColor orange = CardLook::dark(p) ? QColor(0xff, 0x9f, 0x0a) : QColor(0xf0, 0x8a, 0x00);
    const int symbolTop =
        iconOnly_ ? (height() - symbolSize) / 2
                  : frameGapY + std::max(0, (std::min(height(), fontMetrics().height()) - symbolSize) / 2);
    const int symbolLeft = iconOnly_ ? (width() - symbolSize) / 2 : frameGapX;
    painter.drawPixmap(QPoint(symbolLeft, std::max(0, symbolTop)),
                       CardSymbols::pixmap("exclamationmark.triangle.fill", orange, symbolSize, devicePixelRatioF()));
    if (!iconOnly_) {
        // Pressed, it fades towards the ground, as the card's links do.
        QColor link = CardLook::link(p);
        if (isDown()) {
            link = CardLook::withOpacity(link, 0.8);
        }
        painter.setPen(link);
        painter.setFont(font());
        const QRect area = textRect(width());
        // Plain text only: an SSID is never read as markup here.
        const int room = width() - area.left() - frameGapX;
        painter.drawText(QRect(area.left(), area.top(), room, height() - area.top()),
                         wrapFlag(fontMetrics(), text(), room) | Qt::AlignLeft, text());
    }
    // Painted last, so the frame lies over the symbol and the text.
    if (showsFocusFrame(*this)) {
        drawFocusFrame(painter, QRectF(rect()), 3, p);
    }
}

}  // namespace tovrin
