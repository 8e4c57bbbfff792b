#pragma once
// The direct channel on Qt WebEngine. A page without a view, in one
// off-the-record profile shared by every channel of the process, runs the
// channel page (ChannelPage.hpp). The profile blocks every request, so the
// page loads nothing from anywhere; its origin https://localhost/ holds the
// media-capture permissions because Chromium gathers host candidates only
// for such an origin (the page never asks for a camera or microphone).
//
// Calls made before the page has loaded and its bridge reported ready wait,
// at most 64 of them, and then run in order. The page's messages are checked
// here: both values texts, the value at most 70000 bytes, a packet that is not
// Base64 dropped, a state reported only when it changes.
//
// Main thread only. The owner may stop or destroy the channel from inside any
// of its callbacks.

#include <cstddef>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QVariant>

#include "TovrinLink/DirectChannel.hpp"

class QWebEnginePage;
class QWebEngineProfile;

namespace tovrin {

class WebDirectChannel;

// The object the page sees as "link".
class ChannelBridge : public QObject {
    Q_OBJECT
public:
    explicit ChannelBridge(WebDirectChannel* owner, QObject* parent = nullptr);
    // Cut off from the channel: whatever the page still says goes nowhere.
    void detach() { owner_ = nullptr; }

Q_SIGNALS:
    // Asks the page to run one operation; it answers settled(id, ok).
    void run(int id, const QString& op, const QString& arg);

public Q_SLOTS:
    void post(const QVariant& type, const QVariant& value);
    void settled(const QVariant& id, const QVariant& ok);
    void ready();

private:
    QPointer<WebDirectChannel> owner_;
};

class WebDirectChannel final : public QObject, public DirectChannel {
    Q_OBJECT
public:
    static constexpr std::size_t maxQueuedCalls = 64;
    static constexpr std::size_t maxPageValueBytes = 70000;

    WebDirectChannel();
    ~WebDirectChannel() override;

    void start(bool offer, const std::string& host) override;
    void call(std::string_view operation, const std::string& text) override;
    void stop() override;

    // For tests and measurements: the page, while there is one.
    QWebEnginePage* page() const { return page_; }
    bool loaded() const { return loaded_; }
    bool connected() const { return connected_; }
    std::size_t queued() const { return queue_.size(); }
    // Calls handed to the page that it has not answered yet.
    std::size_t unsettled() const { return pending_.size(); }

    // The profile every channel's page lives in, made on first use.
    static QWebEngineProfile* profile();

private:
    friend class ChannelBridge;
    void pagePosted(const QVariant& type, const QVariant& value);
    void pageSettled(const QVariant& id, const QVariant& ok);
    void bridgeReady();
    void pageLoaded(bool ok);
    void pageEnded();
    void becomeLoadedWhenBothReady();
    void run(const std::string& operation, const std::string& argument);
    void changeState(bool open);

    QWebEnginePage* page_ = nullptr;
    ChannelBridge* bridge_ = nullptr;
    bool pageFinished_ = false;
    bool bridgeReady_ = false;
    bool loaded_ = false;
    bool ended_ = false;
    std::vector<std::pair<std::string, std::string>> queue_;
    bool connected_ = false;
    int nextCall_ = 0;
    std::set<int> pending_;
};

}  // namespace tovrin
