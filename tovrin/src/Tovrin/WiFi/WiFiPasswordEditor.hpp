#pragma once
// The Wi-Fi password sheet and the warning button that asks for it.
//
// WiFiPasswordEditor shows, for one network, whether the application's own
// store keeps its password, and saves a typed one, imports the one the
// system saved, or forgets the stored one. After one successful change it
// tells its presenter through onChange and closes; a failure stays in the
// sheet as its message. While an operation runs every control is disabled
// and the sheet cannot be closed, so each operation is bounded: when no
// answer came within `limit`, the failure shows and the sheet is usable
// again. The store's answer still counts when it comes later: a change it
// made is told to the presenter through onChange (the sheet open or not),
// and the open sheet shows what it says. Only a late answer of
// NetworkManager to an import is dropped, nothing having changed.
//
// Threads: the sheet lives on the main thread. The store's calls block
// (libsecret), so they run on the global thread pool; the import awaits
// NetworkManager on the main thread. Every answer lands on the main thread
// and is dropped when the sheet is gone or the operation was given up.

#include <QAbstractButton>
#include <QDialog>
#include <QMessageBox>
#include <QPointer>

#ifndef Q_MOC_RUN
#include "TovrinModel/SecretStore.hpp"
#include "TovrinModel/WiFiPasswordStore.hpp"

#include <QCoroTask>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#endif

class QLabel;
class QLineEdit;
class QPushButton;
class QProgressBar;

namespace tovrin {

class WiFiController;

class WiFiPasswordEditor final : public QDialog {
    Q_OBJECT
public:
    static constexpr int sheetWidth = 410;
    // The D-Bus calls behind every operation have this limit; the sheet waits
    // no longer for the whole operation either.
    static constexpr std::chrono::milliseconds defaultLimit{25000};

    // The password the system saved for a network (NetworkManager's profiles).
    using Importer = std::function<QCoro::Task<SecretStoreResult<std::string>>(std::string ssid)>;

    struct Services {
        // None: the secret store is absent and every operation says so.
        std::shared_ptr<const WiFiPasswordStore> store;
        // None: there is nothing to import from, which the import says.
        Importer importSystemPassword;
        std::chrono::milliseconds limit = defaultLimit;
    };
    // The store and the radio of the controller.
    static Services services(const WiFiController& controller);

    WiFiPasswordEditor(std::string ssid, std::function<void(bool saved)> onChange, Services services,
                       QWidget* parent = nullptr);
    ~WiFiPasswordEditor() override;

    const std::string& ssid() const { return ssid_; }
    bool saved() const { return saved_; }
    bool working() const { return working_; }
    // The check made on opening has not answered yet.
    bool checking() const { return check_ != 0; }
    const std::optional<std::string>& message() const { return message_; }
    bool confirmingForget() const { return confirmation_ != nullptr; }
    // The open forget confirmation (for tests).
    QMessageBox* confirmation() const { return confirmation_; }

    // Closing is refused while an operation runs.
    void reject() override;

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    using Operation = std::function<SecretStoreResult<void>(const WiFiPasswordStore&, const std::string& ssid)>;

    void check();
    void save();
    void startImport();
    void askForget();
    void forget();
    // Starts one operation unless one runs; `saving` is what onChange gets.
    bool begin(bool saving);
    // Runs a blocking store call on the thread pool; `landed` gets its answer
    // on the main thread unless the sheet is gone by then.
    // `orphaned`, if any, gets it instead when the sheet is gone.
    template <class T>
    void offMainThread(std::function<SecretStoreResult<T>(const WiFiPasswordStore&)> call,
                       std::function<void(SecretStoreResult<T>)> landed,
                       std::function<void(SecretStoreResult<T>)> orphaned = {});
    void run(std::uint64_t operation, Operation call);
    void finish(std::uint64_t operation, const SecretStoreResult<void>& result);
    // Whether a password is saved, and why none could be saved now, if so.
    struct Checked {
        bool saved = false;
        std::optional<SecretStoreError> cannotSave;
    };
    void checked(std::uint64_t check, const SecretStoreResult<Checked>& result);
    // The bound of every wait: the answer did not come in time.
    void giveUp(std::uint64_t operation);
    // The store's answer to an operation given up.
    void late(std::uint64_t operation, const SecretStoreResult<void>& result);
    void refresh();
    void restyle();

    std::string ssid_;
    std::function<void(bool)> onChange_;
    Services services_;
    bool saved_ = false;
    bool working_ = false;
    bool saving_ = false;
    bool checkStarted_ = false;
    std::optional<std::string> message_;
    // Numbers the check and the operations; an answer for an earlier one, or
    // for one given up, is dropped.
    std::uint64_t next_ = 0;
    std::uint64_t check_ = 0;
    std::uint64_t operation_ = 0;
    // Who the running operation waits on now.
    SecretSource waitingOn_ = SecretSource::store;
    // Operations given up while the store had them, and what onChange gets
    // when it says they succeeded; the check given up, if any.
    std::map<std::uint64_t, bool> givenUp_;
    std::uint64_t lateCheck_ = 0;
    // The message a give-up showed; a late answer replaces only that.
    std::optional<std::string> lateMessage_;
    std::optional<std::string> lateCheckMessage_;

    QLabel* heading_;
    QLabel* symbol_;
    QLabel* name_;
    QLabel* hint_;
    QLineEdit* password_;
    QWidget* savedRow_;
    QLabel* savedSymbol_;
    QPushButton* forget_;
    QPushButton* import_;
    QLabel* message_label_;
    QProgressBar* progress_;
    QPushButton* cancel_;
    QPushButton* save_;
    QPointer<QMessageBox> confirmation_;
};

// A warning symbol, with or without a text, drawn as a link; pressing it asks
// for the password sheet of its network.
class MissingPasswordButton final : public QAbstractButton {
    Q_OBJECT
public:
    MissingPasswordButton(std::string ssid, bool showNetwork, bool iconOnly, std::function<void()> action,
                          QWidget* parent = nullptr);

    // "Password required for <ssid>".
    static std::string title(const std::string& ssid);
    // The text shown, empty in the icon-only form.
    QString shownText() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QRect textRect(int width) const;

    std::string ssid_;
    bool showNetwork_;
    bool iconOnly_;
};

}  // namespace tovrin
