#include "Tovrin/WiFiEngine/WiFiActivityLog.hpp"

#include "Tovrin/Look/FittedText.hpp"
#include "TovrinModel/RecordCoding.hpp"

#include <QDateTime>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QScrollArea>
#include <QStackedLayout>
#include <QTimeZone>
#include <QVBoxLayout>

#include <fmt/format.h>

#include <unicode/dtptngen.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <utility>

namespace tovrin {

namespace {

using coding::Json;

// The English string table of this module: keys without an entry show their
// default text.
QString localized(std::string_view key, std::string_view english)
{
    if (key == "activity.empty") {
        return QStringLiteral("No activity yet.");
    }
    return QString::fromUtf8(english.data(), static_cast<qsizetype>(english.size()));
}

// The locale's abbreviated date: its own order and punctuation around the
// day, the short month name and the year ("Dec 15, 2026" in the US, "15 Dec
// 2026" in Britain, "15. Dez. 2026" in Germany). QLocale offers only its
// numeric short form and the long one with the weekday, so ICU picks the
// locale's pattern for those three fields.
QString abbreviatedDate(QDate date, const QLocale& locale)
{
    // Building a pattern generator reads the locale's data: one per locale, kept
    // for the rows that follow (the view lives on the main thread).
    static std::string cachedName;
    static std::unique_ptr<icu::SimpleDateFormat> cachedFormat;
    const std::string name = locale.bcp47Name().toStdString();
    if (cachedFormat == nullptr || name != cachedName) {
        cachedFormat.reset();
        cachedName = name;
        UErrorCode status = U_ZERO_ERROR;
        const icu::Locale where = icu::Locale::forLanguageTag(name, status);
        std::unique_ptr<icu::DateTimePatternGenerator> generator(
            icu::DateTimePatternGenerator::createInstance(where, status));
        if (U_SUCCESS(status)) {
            const icu::UnicodeString pattern = generator->getBestPattern(icu::UnicodeString(u"yMMMd"), status);
            auto format = std::make_unique<icu::SimpleDateFormat>(pattern, where, status);
            if (U_SUCCESS(status)) {
                // The day is already the local one: written as that day's noon in UTC.
                format->adoptTimeZone(icu::TimeZone::getGMT()->clone());
                cachedFormat = std::move(format);
            }
        }
    }
    if (cachedFormat == nullptr) {
        return locale.toString(date, QLocale::ShortFormat);
    }
    const QDateTime noon(date, QTime(12, 0), QTimeZone::utc());
    icu::UnicodeString text;
    cachedFormat->format(static_cast<UDate>(noon.toMSecsSinceEpoch()), text);
    return QString(reinterpret_cast<const QChar*>(text.getBuffer()), text.length());
}

// The locale that formats times, as the C library chooses it: LC_ALL, else
// LC_TIME, else LANG. Both the date and the clock come from it. (Qt's default
// locale takes its name from LC_MESSAGES or LANG but its clock from LC_TIME,
// which would put a date of one locale beside a clock of another.)
QLocale timeLocale()
{
    for (const char* variable : {"LC_ALL", "LC_TIME", "LANG"}) {
        const QString name = qEnvironmentVariable(variable);
        if (!name.isEmpty()) {
            return QLocale(name);
        }
    }
    return QLocale::c();
}

std::string bytesText(const UserDefaults::Data& data)
{
    return std::string(data.begin(), data.end());
}

}  // namespace

WiFiActivityLog::WiFiActivityLog(std::shared_ptr<UserDefaults> defaults, std::shared_ptr<SystemLog> systemLog,
                                 Clock clock, QObject* parent)
    : QObject(parent), defaults_(std::move(defaults)), systemLog_(std::move(systemLog)), clock_(std::move(clock))
{
    load();
}

std::optional<std::string> WiFiActivityLog::encode(const std::vector<Entry>& entries)
{
    try {
        Json list = Json::array();
        for (const auto& entry : entries) {
            list.push_back(Json{{"id", coding::encodeUuid(entry.id)},
                                {"date", coding::encodeDate(entry.date)},
                                {"event", entry.event},
                                {"detail", entry.detail}});
        }
        return coding::dumpDocument(list);
    } catch (const coding::EncodingError&) {
        return std::nullopt;
    }
}

std::optional<std::vector<WiFiActivityLog::Entry>> WiFiActivityLog::decode(std::string_view stored)
{
    try {
        const Json document = coding::parseDocument(stored);
        std::vector<Entry> entries;
        for (const Json& element : coding::requireArray(document, "an array")) {
            coding::requireObject(element, "a dictionary");
            Entry entry;
            entry.id = coding::decodeUuid(coding::requireKey(element, "id"));
            entry.date = coding::decodeDate(coding::requireKey(element, "date"));
            entry.event = coding::decodeString(coding::requireKey(element, "event"));
            entry.detail = coding::decodeString(coding::requireKey(element, "detail"));
            entries.push_back(std::move(entry));
        }
        return entries;
    } catch (const coding::DecodingError&) {
        return std::nullopt;
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

void WiFiActivityLog::load()
{
    const auto stored = defaults_->object(key);
    if (!stored) {
        return;
    }
    const auto* data = std::get_if<UserDefaults::Data>(&*stored);
    auto decoded = data != nullptr ? decode(bytesText(*data)) : std::nullopt;
    if (!decoded) {
        unreadableStored_ = true;
        return;
    }
    entries_ = std::move(*decoded);
}

void WiFiActivityLog::record(std::string_view event, std::string_view detail)
{
    entries_.insert(entries_.begin(), Entry{Uuid::random(), clock_(), std::string(event), std::string(detail)});
    emit entriesChanged();
    if (entries_.size() > capacity) {
        entries_.resize(capacity);
        emit entriesChanged();
    }
    store();
}

void WiFiActivityLog::keepUnreadableAside()
{
    if (!unreadableStored_) {
        return;
    }
    unreadableStored_ = false;
    const auto stored = defaults_->object(key);
    if (!stored) {
        return;
    }
    defaults_->setObject(unreadableKey, *stored);
    systemLog_->write(fmt::format("Wi-Fi activity log: the stored log could not be read; it was kept under {} "
                                  "and a new log begins",
                                  unreadableKey));
}

void WiFiActivityLog::store()
{
    auto text = encode(entries_);
    if (!text) {
        return;
    }
    keepUnreadableAside();
    defaults_->setData(key, UserDefaults::Data(text->begin(), text->end()));
}

// ---- view --------------------------------------------------------------------

WiFiLogView::WiFiLogView(WiFiActivityLog* log, QWidget* parent) : QWidget(parent), log_(log)
{
    setObjectName("wifiLogView");
    stack_ = new QStackedLayout(this);

    empty_ = new QLabel(localized("activity.empty", "No activity yet."), this);
    empty_->setObjectName("activityEmpty");
    empty_->setAlignment(Qt::AlignCenter);
    empty_->setForegroundRole(QPalette::PlaceholderText);
    stack_->addWidget(empty_);

    scroll_ = new QScrollArea(this);
    scroll_->setObjectName("activityList");
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    // No Tab stop of its own: it follows the focus of the rows' texts.
    scroll_->setFocusPolicy(Qt::NoFocus);
    stack_->addWidget(scroll_);

    if (log_ != nullptr) {
        connect(log_, &WiFiActivityLog::entriesChanged, this, &WiFiLogView::refresh);
    }
    refresh();
}

QString WiFiLogView::dateText(ReferenceDate date, const QLocale& locale)
{
    const auto milliseconds = static_cast<qint64>(std::llround(ReferenceClock::unixSeconds(date) * 1000.0));
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(milliseconds).toLocalTime();
    const bool twelveHour = locale.timeFormat(QLocale::ShortFormat).contains("ap", Qt::CaseInsensitive);
    return abbreviatedDate(local.date(), locale) + QStringLiteral(", ") +
           locale.toString(local.time(), twelveHour ? QStringLiteral("h:mm:ss AP") : QStringLiteral("HH:mm:ss"));
}

QString WiFiLogView::eventText(const std::string& event)
{
    return localized("wifi." + event, event);
}

QWidget* WiFiLogView::makeRow(const WiFiActivityLog::Entry& entry, const QFont& dateFont) const
{
    auto* row = new QWidget;
    row->setObjectName("activityRow");
    auto* layout = new QHBoxLayout(row);
    layout->setSpacing(12);
    layout->setContentsMargins(0, 3, 0, 3);

    auto* date = new QLabel(dateText(entry.date, timeLocale()));
    date->setObjectName("activityDate");
    date->setFont(dateFont);
    date->setForegroundRole(QPalette::PlaceholderText);
    date->setTextFormat(Qt::PlainText);
    layout->addWidget(date, 0, Qt::AlignTop);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(3);
    auto* event = new QLabel(eventText(entry.event));
    event->setObjectName("activityEvent");
    event->setTextFormat(Qt::PlainText);
    QFont headline = event->font();
    headline.setBold(true);
    event->setFont(headline);
    // The date's smaller text sits on the event line's baseline.
    const int baselineGap = QFontMetrics(headline).ascent() - QFontMetrics(dateFont).ascent();
    date->setContentsMargins(0, std::max(0, baselineGap), 0, 0);
    texts->addWidget(event);
    if (!entry.detail.empty()) {
        // It names networks and rules: wrapped, inside a long name too.
        auto* detail = new WrappedLabel;
        detail->setText(QString::fromStdString(entry.detail));
        detail->setObjectName("activityDetail");
        detail->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        texts->addWidget(detail);
    }
    layout->addLayout(texts, 1);
    return row;
}

void WiFiLogView::refresh()
{
    const std::vector<WiFiActivityLog::Entry> none;
    const auto& entries = log_ != nullptr ? log_->entries() : none;
    if (entries.empty()) {
        stack_->setCurrentWidget(empty_);
        return;
    }

    // Caption size, digits of one width so the times line up.
    QFont dateFont = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    dateFont.setPointSizeF(std::max(7.0, font().pointSizeF() - 1.5));

    auto* content = new QWidget;
    content->setObjectName("activityRows");
    rows_ = new QVBoxLayout(content);
    rows_->setContentsMargins(12, 6, 12, 6);
    rows_->setSpacing(0);
    for (const auto& entry : entries) {
        rows_->addWidget(makeRow(entry, dateFont));
    }
    rows_->addStretch(1);
    scroll_->setWidget(content);  // deletes the previous rows
    stack_->setCurrentWidget(scroll_);
}

}  // namespace tovrin
