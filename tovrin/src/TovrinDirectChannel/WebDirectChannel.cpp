/*
 * Runs a link's direct channel inside a web page that has no view. start() builds the page, its
 * bridge and the web channel between them; calls then go to the page as numbered run signals, and
 * its answers return through the bridge's slots. Calls wait in a queue until the page has finished
 * loading and the bridge has reported ready, in whichever order the two happen. stop() puts
 * everything back to the empty state, so start() may follow again. Callbacks to the owner come
 * last on their path, because the owner may tear the channel down inside them.
 */
#include "TovrinDirectChannel/WebDirectChannel.hpp"

#include <QCoreApplication>
#include <QFile>
#include <QUrl>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineUrlRequestInterceptor>

#include "TovrinDirectChannel/ChannelPage.hpp"
#include "TovrinLink/Base64.hpp"

namespace tovrin {
namespace {

// The page's origin. Not a place anything is fetched from: every request is blocked.
const QUrl& pageOrigin()
{
    static const QUrl origin(QStringLiteral("https://localhost/"));
    return origin;
}

// Lets through only the page's own document, which setHtml() hands over as a
// data: URL for the main frame; everything else, from anywhere, is refused.
class BlockEveryRequest final : public QWebEngineUrlRequestInterceptor {
public:
    using QWebEngineUrlRequestInterceptor::QWebEngineUrlRequestInterceptor;
    void interceptRequest(QWebEngineUrlRequestInfo& info) override
    {
        // Both conditions matter: a data: image has the right scheme but is not the main frame, so
        // it is blocked like an https one.
        const bool ownDocument = info.resourceType() == QWebEngineUrlRequestInfo::ResourceTypeMainFrame
                                 && info.requestUrl().scheme() == QStringLiteral("data");
        info.block(!ownDocument);
    }
};

bool isText(const QVariant& value)
{
    // Looks at the stored type instead of converting, since a QVariant holding the number 5 would
    // readily turn into the text "5".
    return value.metaType().id() == QMetaType::QString;
}

}  // namespace

ChannelBridge::ChannelBridge(WebDirectChannel* owner, QObject* parent) : QObject(parent), owner_(owner) {}

void ChannelBridge::post(const QVariant& type, const QVariant& value)
{
    // A replaced bridge lives on until its page is deleted, so a late message must come from the
    // current bridge to count.
    if (owner_ && owner_->bridge_ == this) owner_->pagePosted(type, value);
}

void ChannelBridge::settled(const QVariant& id, const QVariant& ok)
{
    if (owner_ && owner_->bridge_ == this) owner_->pageSettled(id, ok);
}

void ChannelBridge::ready()
{
    if (owner_ && owner_->bridge_ == this) owner_->bridgeReady();
}

QWebEngineProfile* WebDirectChannel::profile()
{
    // The profile is a child of the application object and dies with it; the QPointer then reads
    // null, so no dangling profile is handed out.
    static QPointer<QWebEngineProfile> shared;
    if (!shared) {
        // No storage name: off the record, nothing on disk.
        auto* profile = new QWebEngineProfile(QCoreApplication::instance());
        profile->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
        profile->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
        profile->setUrlRequestInterceptor(new BlockEveryRequest(profile));
        QFile library(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
        if (library.open(QIODevice::ReadOnly)) {
            QWebEngineScript script;
            script.setName(QStringLiteral("qwebchannel"));
            script.setSourceCode(QString::fromUtf8(library.readAll()));
            // Must run before the page's own scripts, and in their world, or they would not find
            // the web channel library.
            script.setInjectionPoint(QWebEngineScript::DocumentCreation);
            script.setWorldId(QWebEngineScript::MainWorld);
            script.setRunsOnSubFrames(false);
            profile->scripts()->insert(script);
        } else {
            qWarning("direct channel: qwebchannel.js is missing; no page will report ready");
        }
        shared = profile;
    }
    return shared;
}

WebDirectChannel::WebDirectChannel() = default;

WebDirectChannel::~WebDirectChannel()
{
    // The page has no parent, so this is what gets it deleted; the bridge and web channel are its
    // children and go with it.
    stop();
}

void WebDirectChannel::start(bool offer, const std::string& host)
{
    // A second start drops the earlier page, along with its queue and flags, before building a new
    // one.
    stop();
    page_ = new QWebEnginePage(profile());
    bridge_ = new ChannelBridge(this, page_);
    auto* channel = new QWebChannel(page_);
    channel->registerObject(QStringLiteral("link"), bridge_);
    page_->setWebChannel(channel, QWebEngineScript::MainWorld);
    for (const auto feature : {QWebEnginePage::MediaAudioCapture, QWebEnginePage::MediaVideoCapture}) {
        page_->setFeaturePermission(pageOrigin(), feature, QWebEnginePage::PermissionGrantedByUser);
    }
    // The handlers keep the page they were made for and compare it with the current one, so a
    // signal from a replaced page changes nothing.
    QWebEnginePage* page = page_;
    connect(page_, &QWebEnginePage::loadFinished, this, [this, page](bool ok) {
        if (page == page_) pageLoaded(ok);
    });
    connect(page_, &QWebEnginePage::renderProcessTerminated, this, [this, page] {
        if (page == page_) pageEnded();
    });
    page_->setHtml(channelPage(), pageOrigin());
    // Nothing is loaded yet and stop() emptied the queue, so this becomes its first entry and runs
    // before any call the owner makes.
    call(offer ? "offer" : "listen", host);
}

void WebDirectChannel::stop()
{
    if (page_) {
        // Disconnect before stopping the load: page_ still names this page, so the handlers' own
        // check would let through a signal that stopping sets off.
        disconnect(page_, nullptr, this, nullptr);
        bridge_->detach();
        page_->triggerAction(QWebEnginePage::Stop);
        // Later: the page may be the one whose signal is being delivered now.
        page_->deleteLater();
    }
    page_ = nullptr;
    bridge_ = nullptr;
    pageFinished_ = false;
    bridgeReady_ = false;
    loaded_ = false;
    ended_ = false;
    // Cleared directly, not through changeState(), so the owner gets no state callback from a
    // stop.
    connected_ = false;
    queue_.clear();
    pending_.clear();
}

void WebDirectChannel::call(std::string_view operation, const std::string& text)
{
    // Without a page the call is dropped, as is a 65th one while 64 are waiting.
    if (!page_) return;
    if (loaded_) {
        run(std::string(operation), text);
    } else if (queue_.size() < maxQueuedCalls) {
        queue_.emplace_back(std::string(operation), text);
    }
}

void WebDirectChannel::run(const std::string& operation, const std::string& argument)
{
    // A page whose process has ended runs nothing; the channel already said it closed.
    if (ended_) return;
    // stop() does not reset the counter, so ids go on rising across restarts and an old page's id
    // does not match a new call.
    const int id = ++nextCall_;
    pending_.insert(id);
    Q_EMIT bridge_->run(id, QString::fromStdString(operation), QString::fromStdString(argument));
}

void WebDirectChannel::pageLoaded(bool ok)
{
    if (!ok) return;
    pageFinished_ = true;
    becomeLoadedWhenBothReady();
}

void WebDirectChannel::bridgeReady()
{
    bridgeReady_ = true;
    becomeLoadedWhenBothReady();
}

void WebDirectChannel::becomeLoadedWhenBothReady()
{
    // Also makes a repeated ready from the page harmless, as the queue is released once per start.
    if (loaded_ || !pageFinished_ || !bridgeReady_) return;
    loaded_ = true;
    // Empties queue_ before the first call runs, so the loop walks a list that nothing else can
    // change.
    auto waiting = std::exchange(queue_, {});
    for (const auto& [operation, argument] : waiting) run(operation, argument);
}

void WebDirectChannel::pagePosted(const QVariant& type, const QVariant& value)
{
    if (!isText(type) || !isText(value)) return;
    const QByteArray text = value.toString().toUtf8();
    // Counts UTF-8 bytes, not characters. For a packet this is the Base64 length, so 70000 allows
    // at most 17500 groups of 4, or 52500 decoded bytes.
    if (static_cast<std::size_t>(text.size()) > maxPageValueBytes) return;
    const QString kind = type.toString();
    if (kind == QStringLiteral("signal")) {
        if (onSignal) onSignal(text.toStdString());
    } else if (kind == QStringLiteral("packet")) {
        auto bytes = base64Decode(std::string_view(text.constData(), static_cast<std::size_t>(text.size())));
        if (bytes && onPacket) onPacket(*bytes);
    } else if (kind == QStringLiteral("state")) {
        // Only the exact text "open" means open; any other state counts as closed.
        changeState(text == "open");
    }
}

void WebDirectChannel::pageSettled(const QVariant& id, const QVariant& ok)
{
    // Script numbers may arrive as doubles, so 3.0 is accepted as id 3, while the text "3" is
    // refused although toInt() would convert it.
    const int idType = id.metaType().id();
    if ((idType != QMetaType::Double && idType != QMetaType::Int && idType != QMetaType::LongLong)
        || ok.metaType().id() != QMetaType::Bool) {
        return;
    }
    // An unknown id, or a second answer to the same call, ends here, so only a call still waiting
    // can close the channel by failing.
    if (pending_.erase(id.toInt()) == 0) return;
    if (!ok.toBool()) changeState(false);
}

void WebDirectChannel::pageEnded()
{
    // Set before the state callback, so a call the owner makes from inside it is already dropped
    // by run(). The waiting ids go too, as no answer can come.
    ended_ = true;
    pending_.clear();
    changeState(false);
}

void WebDirectChannel::changeState(bool open)
{
    if (open == connected_) return;
    // Stored before the callback, so connected() is right inside it and a stop() made there is not
    // overwritten afterwards.
    connected_ = open;
    // Last: the owner may stop or destroy this channel from inside.
    if (onState) onState(open);
}

}  // namespace tovrin
