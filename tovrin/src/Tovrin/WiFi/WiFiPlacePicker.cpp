/*
 * Runs a sheet that picks one place on a map, with a name and a radius, and hands it to a
 * callback. Search results, map clicks, typed coordinates and the current location all end in
 * select(), which replaces the draft and stops a search or lookup still under way. The outcome is
 * computed on demand from the draft's position and the live name and radius fields. Searches and
 * location lookups are numbered, and an answer or timer tick with an old number is ignored. What
 * the controls show and allow is derived from this state in refresh().
 */
#include "Tovrin/WiFi/WiFiPlacePicker.hpp"

#include "Tovrin/Look/CardLook.hpp"
#include "Tovrin/Look/CardSymbols.hpp"
#include "Tovrin/WiFiEngine/WiFiLocation.hpp"
#include "Tovrin/WiFi/WiFiTexts.hpp"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include <charconv>
#include <cmath>

namespace tovrin {

// ---- pure parts ----------------------------------------------------------------

namespace {

// The result is a view into the caller's text and must not outlive it. Text made of blanks alone
// comes back empty.
std::string_view trimSpacesAndTabs(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

std::optional<double> parseField(const QString& text) { return parseDecimal(text.toStdString()); }

}  // namespace

// Takes a comma or a period as the decimal mark, whatever the locale: " 48,5 " gives 48.5. Text
// with both marks fails, since "1,234.5" becomes "1.234.5" and parsing stops at the second period.
// Blank, unreadable or overflowing text gives no value.
std::optional<double> parseDecimal(std::string_view text)
{
    std::string number(trimSpacesAndTabs(text));
    for (char& c : number) {
        if (c == ',') {
            c = '.';
        }
    }
    std::string_view digits = number;
    // from_chars takes no "+"; one is allowed before an unsigned number.
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1);
        // Without this test "+-5" would lose its plus and be read as -5.
        if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
            return std::nullopt;
        }
    }
    if (digits.empty()) {
        return std::nullopt;
    }
    double value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value,
                                              std::chars_format::general);
    // The end test refuses trailing text such as "12 m"; isfinite refuses "inf" and "nan", which
    // from_chars itself accepts.
    if (error != std::errc() || end != digits.data() + digits.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

// Writes twelve decimals, then strips what is not needed: 150 becomes "150.000000000000", then
// "150.", then "150".
QString radiusFieldText(double radius, const QLocale& locale)
{
    QLocale plain = locale;
    // A group separator would be misread when the field is parsed again: "1,000" would come back
    // as 1.
    plain.setNumberOptions(QLocale::OmitGroupSeparator);
    QString text = plain.toString(radius, 'f', 12);
    const QString point = plain.decimalPoint();
    // Zeros may go only after a decimal mark; stripping a bare "100" would leave "1".
    if (text.contains(point)) {
        while (text.endsWith(plain.zeroDigit())) {
            text.chop(plain.zeroDigit().size());
        }
        if (text.endsWith(point)) {
            text.chop(point.size());
        }
    }
    return text;
}

// to_chars writes the shortest text that reads back as the same double, with a period in every
// locale. Small values can get an exponent, 0.00001 as "1e-05", which parseDecimal accepts.
std::string coordinateText(double value)
{
    char buffer[64];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return error == std::errc() ? std::string(buffer, end) : std::string();
}

// Takes only the position from the draft. Radius and name come from the fields, so edits count
// without being copied into the draft first. There is no place without a draft, or when the radius
// is unreadable, zero or negative; a blank name becomes no name.
std::optional<PlatformPlace> selectedPlace(const std::optional<PlatformPlace>& draft, const QString& radius,
                                           const QString& name)
{
    if (!draft) {
        return std::nullopt;
    }
    const auto parsed = parseField(radius);
    if (!parsed || !(*parsed > 0)) {
        return std::nullopt;
    }
    const QString trimmed = name.trimmed();
    return PlatformPlace{draft->latitude, draft->longitude, *parsed,
                         trimmed.isEmpty() ? std::nullopt : std::optional(trimmed.toStdString())};
}

// The limits are inclusive: a latitude of 90 and a longitude of -180 pass, a latitude of 90.5 does
// not. One bad field refuses the pair.
std::optional<MapCoordinate> enteredCoordinate(const QString& latitude, const QString& longitude)
{
    const auto lat = parseField(latitude);
    const auto lon = parseField(longitude);
    if (!lat || !lon || *lat < -90 || *lat > 90 || *lon < -180 || *lon > 180) {
        return std::nullopt;
    }
    return MapCoordinate{*lat, *lon};
}

// ---- the sheet ---------------------------------------------------------------------

namespace {

// Releases a timer after the event that may be running inside it.
void retire(std::unique_ptr<EngineTimer> timer, QObject* context)
{
    if (timer == nullptr) {
        return;
    }
    // Shared ownership lets the lambda be copied; the timer dies with its last copy, once the
    // queued call has run or been discarded. It may still fire until then, which is why stopLookup
    // also changes the lookup number.
    std::shared_ptr<EngineTimer> later(std::move(timer));
    QMetaObject::invokeMethod(context, [later] {}, Qt::QueuedConnection);
}

QPushButton* plainButton(const QString& text, const char* name, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    button->setObjectName(name);
    // Return belongs to the search field.
    button->setAutoDefault(false);
    button->setDefault(false);
    return button;
}

// The access states in which the notice comes with the settings button. `waiting` is among them
// because a lookup can run out of time while access is still in that state.
bool offersSettings(WiFiLocationAccess access)
{
    return access == WiFiLocationAccess::waiting || access == WiFiLocationAccess::denied ||
           access == WiFiLocationAccess::restricted || access == WiFiLocationAccess::servicesOff;
}

// One search result: the name over its title.
class ResultRow final : public QPushButton {
public:
    // The labels lie on top of the button and let mouse events through, so a click on the text
    // still presses the button.
    ResultRow(const PlaceSearchItem& item, QWidget* parent) : QPushButton(parent)
    {
        setObjectName("placeResult");
        setFlat(true);
        setAutoDefault(false);
        setCursor(Qt::PointingHandCursor);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(5, 5, 5, 5);
        layout->setSpacing(1);
        auto* name = new QLabel(item.name ? QString::fromStdString(*item.name) : wifiText("Pinned location"), this);
        // The name comes from the search, so markup in it must show as typed instead of being
        // interpreted.
        name->setTextFormat(Qt::PlainText);
        name->setFont(CardLook::font(CardLook::TextStyle::callout, QFont::Medium));
        name->setAttribute(Qt::WA_TransparentForMouseEvents);
        layout->addWidget(name);
        if (item.title) {
            auto* title = new QLabel(QString::fromStdString(*item.title), this);
            title->setObjectName("placeResultTitle");
            title->setTextFormat(Qt::PlainText);
            title->setFont(CardLook::font(CardLook::TextStyle::caption));
            QPalette look = title->palette();
            CardLook::setEnabledColor(look, QPalette::WindowText, CardLook::secondary(look));
            title->setPalette(look);
            title->setAttribute(Qt::WA_TransparentForMouseEvents);
            layout->addWidget(title);
        }
        setMinimumHeight(layout->sizeHint().height());
    }
    // The button's own text is empty, so QPushButton's hint would leave the labels out; the
    // layout's hint counts them.
    QSize sizeHint() const override { return layout()->sizeHint(); }
};

}  // namespace

// `location` is kept by reference and must outlive the sheet; `search` may be null and `onSave`
// empty. The draft starts as the given place, so it can be saved unchanged if its radius is
// positive. Initial texts go in through the line edits' constructors, before their signals are
// connected, because refresh() touches widgets that are created further down.
WiFiPlacePicker::WiFiPlacePicker(std::optional<PlatformPlace> place, WiFiLocation& location,
                                 std::function<void(PlatformPlace)> onSave, std::shared_ptr<PlaceSearch> search,
                                 EngineTimerFactory timers, QWidget* parent)
    : QDialog(parent),
      location_(location),
      onSave_(std::move(onSave)),
      placeSearch_(std::move(search)),
      timers_(std::move(timers)),
      draft_(place)
{
    setObjectName("placePicker");
    setWindowTitle(wifiText("Choose location"));
    setFixedWidth(550);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(12);

    // 1. Title.
    auto* title = new QLabel(wifiText("Choose location"), this);
    title->setObjectName("placePickerTitle");
    title->setFont(CardLook::font(CardLook::TextStyle::title2, QFont::Bold));
    column->addWidget(title);

    // 2. Search row.
    auto* searchRow = new QHBoxLayout;
    query_ = new QLineEdit(this);
    query_->setObjectName("placeQuery");
    query_->setPlaceholderText(wifiText("Search places or addresses"));
    searchButton_ = plainButton(wifiText("Search"), "placeSearch", this);
    currentButton_ = plainButton(wifiText("Use current location"), "useCurrentLocation", this);
    currentButton_->setIcon(CardSymbols::icon("location", CardLook::primary(palette()), 14));
    progress_ = new QProgressBar(this);
    progress_->setObjectName("placeProgress");
    // An empty range turns the bar into a busy indicator without a percentage.
    progress_->setRange(0, 0);
    progress_->setTextVisible(false);
    progress_->setFixedSize(40, 8);
    searchRow->addWidget(query_, 1);
    searchRow->addWidget(searchButton_);
    searchRow->addWidget(currentButton_);
    searchRow->addWidget(progress_);
    column->addLayout(searchRow);
    connect(query_, &QLineEdit::returnPressed, this, &WiFiPlacePicker::startSearch);
    // Any edit makes the running search and the listed results stale, so both go, together with
    // the notice about the previous query.
    connect(query_, &QLineEdit::textChanged, this, [this] {
        cancelSearch();
        setNotice(std::nullopt);
        refresh();
    });
    connect(searchButton_, &QPushButton::clicked, this, &WiFiPlacePicker::startSearch);
    connect(currentButton_, &QPushButton::clicked, this, [this] { setLocating(true); });

    // 3. Notice.
    noticeRow_ = new QWidget(this);
    auto* noticeLayout = new QHBoxLayout(noticeRow_);
    noticeLayout->setContentsMargins(0, 0, 0, 0);
    noticeLabel_ = new QLabel(noticeRow_);
    noticeLabel_->setObjectName("placeNotice");
    {
        QPalette look = noticeLabel_->palette();
        CardLook::setEnabledColor(look, QPalette::WindowText, CardLook::secondary(look));
        noticeLabel_->setPalette(look);
    }
    settingsButton_ = plainButton(wifiText("Open Location Settings"), "openLocationSettings", noticeRow_);
    noticeLayout->addWidget(noticeLabel_);
    noticeLayout->addWidget(settingsButton_);
    noticeLayout->addStretch(1);
    column->addWidget(noticeRow_);
    connect(settingsButton_, &QPushButton::clicked, this, [this] { location_.openSettings(); });

    // 4. Map with the result panel over its corner.
    map_ = new PlaceMap(place, location_.fix(), placeSearch_ ? placeSearch_->towns() : nullptr, this);
    map_->setFixedHeight(240);
    column->addWidget(map_);
    // As a child of the map the panel floats over it and takes no space in the column.
    resultPanel_ = new QScrollArea(map_);
    resultPanel_->setObjectName("placeResults");
    // No Tab stop of its own: it follows the focus of the results inside.
    resultPanel_->setFocusPolicy(Qt::NoFocus);
    resultPanel_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    resultPanel_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    resultPanel_->setWidgetResizable(true);
    resultPanel_->setFrameShape(QFrame::NoFrame);
    resultPanel_->move(6, 6);
    resultPanel_->setAutoFillBackground(true);
    // Created without a parent; setWidget below hands its ownership to the scroll area.
    resultList_ = new QWidget;
    resultRows_ = new QVBoxLayout(resultList_);
    resultRows_->setContentsMargins(4, 4, 4, 4);
    resultRows_->setSpacing(2);
    resultPanel_->setWidget(resultList_);
    resultPanel_->hide();

    // 5. Caption.
    auto* caption = new QLabel(wifiText("Click the map to drop a pin."), this);
    {
        QPalette look = caption->palette();
        CardLook::setEnabledColor(look, QPalette::WindowText, CardLook::secondary(look));
        caption->setPalette(look);
    }
    column->addWidget(caption);

    // 6. Name and radius.
    auto* nameRow = new QHBoxLayout;
    name_ = new QLineEdit(place && place->name ? QString::fromStdString(*place->name) : QString(), this);
    name_->setObjectName("placeName");
    name_->setPlaceholderText(wifiText("Place name"));
    auto* radiusLabel = new QLabel(wifiText("Radius (m)"), this);
    radius_ = new QLineEdit(radiusFieldText(place ? place->radius : defaultRadius, QLocale()), this);
    radius_->setObjectName("placeRadius");
    radius_->setPlaceholderText(wifiText("Radius (m)"));
    radius_->setFixedWidth(76);
    nameRow->addWidget(name_, 1);
    nameRow->addWidget(radiusLabel);
    nameRow->addWidget(radius_);
    column->addLayout(nameRow);
    connect(name_, &QLineEdit::textChanged, this, &WiFiPlacePicker::refresh);
    connect(radius_, &QLineEdit::textChanged, this, &WiFiPlacePicker::refresh);

    // 7. Typed coordinates.
    precision_ = new QToolButton(this);
    precision_->setObjectName("enterCoordinates");
    precision_->setText(wifiText("Enter coordinates"));
    precision_->setCheckable(true);
    precision_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    precision_->setArrowType(Qt::RightArrow);
    precision_->setAutoRaise(true);
    auto* section = new QVBoxLayout;
    section->setSpacing(4);  // the content sits 4 points below its header
    section->addWidget(precision_, 0, Qt::AlignLeft);
    column->addLayout(section);
    precisionBox_ = new QWidget(this);
    auto* coordinates = new QHBoxLayout(precisionBox_);
    coordinates->setContentsMargins(0, 0, 0, 0);
    latitude_ = new QLineEdit(place ? QString::fromStdString(coordinateText(place->latitude)) : QString(), this);
    latitude_->setObjectName("placeLatitude");
    latitude_->setPlaceholderText(wifiText("Latitude"));
    longitude_ = new QLineEdit(place ? QString::fromStdString(coordinateText(place->longitude)) : QString(), this);
    longitude_->setObjectName("placeLongitude");
    longitude_->setPlaceholderText(wifiText("Longitude"));
    apply_ = plainButton(wifiText("Apply"), "applyCoordinates", precisionBox_);
    // Adding the fields to this layout moves them from the sheet into precisionBox_, so hiding the
    // box hides them too.
    coordinates->addWidget(latitude_, 1);
    coordinates->addWidget(longitude_, 1);
    coordinates->addWidget(apply_);
    section->addWidget(precisionBox_);
    precisionBox_->hide();
    connect(precision_, &QToolButton::toggled, this, [this](bool open) {
        precision_->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
        precisionBox_->setVisible(open);
        // The sheet's width is fixed, so this only fits its height to the opened or closed box.
        adjustSize();
    });
    connect(latitude_, &QLineEdit::textChanged, this, &WiFiPlacePicker::refresh);
    connect(longitude_, &QLineEdit::textChanged, this, &WiFiPlacePicker::refresh);
    connect(apply_, &QPushButton::clicked, this, [this] {
        // Passes the current name along, so applying coordinates keeps it, whereas a click on the
        // map clears it.
        if (const auto coordinate = enteredCoordinate()) {
            select(*coordinate, name_->text());
        }
    });

    // 8–9. Divider and the closing buttons.
    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    column->addWidget(divider);
    auto* bottom = new QHBoxLayout;
    bottom->addStretch(1);
    auto* cancel = plainButton(wifiText("Cancel"), "placeCancel", this);
    save_ = plainButton(wifiText("Use this location"), "placeSave", this);
    bottom->addWidget(cancel);
    bottom->addWidget(save_);
    column->addLayout(bottom);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(save_, &QPushButton::clicked, this, [this] {
        // The place is computed from the fields at the moment of the click. The callback gets it
        // before accept() closes the sheet.
        if (const auto place = selected()) {
            if (onSave_) {
                onSave_(*place);
            }
            accept();
        }
    });

    // A change of access only updates the controls; a running lookup notices it at its next timer
    // tick.
    connect(&location_, &WiFiLocation::accessChanged, this, &WiFiPlacePicker::refresh);
    refresh();
}

WiFiPlacePicker::~WiFiPlacePicker()
{
    // Runs while the child widgets still exist, because clearing listed results also empties their
    // rows. The new search number makes a late answer harmless.
    cancelSearch();
    lookupTimer_.reset();
}

std::optional<PlatformPlace> WiFiPlacePicker::selected() const
{
    return selectedPlace(draft_, radius_->text(), name_->text());
}

std::optional<MapCoordinate> WiFiPlacePicker::enteredCoordinate() const
{
    return tovrin::enteredCoordinate(latitude_->text(), longitude_->text());
}

// accept(), reject() and the window's close button all arrive here, so this one place ends the
// search and the lookup however the sheet is closed.
void WiFiPlacePicker::done(int result)
{
    cancelSearch();
    stopLookup();
    QDialog::done(result);
}

// The single way to a new draft. Both arguments are taken by value, since cancelSearch() clears
// the results that a clicked row came from. Without a name the name field is emptied.
void WiFiPlacePicker::select(MapCoordinate coordinate, std::optional<QString> name)
{
    cancelSearch();
    setLocating(false);
    setNotice(std::nullopt);
    // Read before the draft is replaced. With a draft present and "300" in the radius field, the
    // new draft carries 300; with an unreadable radius it carries defaultRadius. The field itself
    // is left as typed.
    const auto before = selected();
    const double radius = before ? before->radius : defaultRadius;
    draft_ = PlatformPlace{coordinate.latitude, coordinate.longitude, radius, std::nullopt};
    name_->setText(name.value_or(QString()));
    latitude_->setText(QString::fromStdString(coordinateText(coordinate.latitude)));
    longitude_->setText(QString::fromStdString(coordinateText(coordinate.longitude)));
    // Needed although the edits above are connected to refresh(): setText sends no signal when the
    // text stays the same, and the draft may have changed all the same.
    refresh();
}

// Return in the search field comes here even while the button is disabled, so an empty query is
// tested again. The old search is cancelled first in every case.
void WiFiPlacePicker::startSearch()
{
    cancelSearch();
    const QString text = query_->text().trimmed();
    if (text.isEmpty() || placeSearch_ == nullptr) {
        refresh();
        return;
    }
    setLocating(false);
    setNotice(std::nullopt);
    std::optional<PlaceSearchRegion> region;
    // The search is centred on the draft if there is one, otherwise on the last known fix; with
    // neither it gets no region.
    if (draft_) {
        region = PlaceSearchRegion{draft_->latitude, draft_->longitude, PlaceSearchRegion::defaultSpan};
    } else if (const auto fix = location_.fix()) {
        region = PlaceSearchRegion{fix->latitude, fix->longitude, PlaceSearchRegion::defaultSpan};
    }
    const std::uint64_t number = ++searchNumber_;
    auto run = placeSearch_->start(text.toStdString(), region,
                                   [self = QPointer(this), number](PlaceSearchAnswer answer) {
                                       // Only the current search may answer.
                                       if (self == nullptr || self->searchNumber_ != number) {
                                           return;
                                       }
                                       // Marks this search as answered, which the code after
                                       // start() needs when the answer arrives before start() has
                                       // returned.
                                       self->answered_ = number;
                                       self->results_ = std::move(answer.items);
                                       if (answer.failure || self->results_.empty()) {
                                           self->results_.clear();
                                           // Only `unavailable` has its own text. Other failures,
                                           // and a successful answer without items, both read as
                                           // no places found.
                                           self->setNotice(answer.failure == PlaceSearchFailure::unavailable
                                                               ? wifiText("Place search unavailable")
                                                               : wifiText("No places found"));
                                       }
                                       // refresh() shows the busy bar as long as search_ is set,
                                       // so it has to be cleared before that call.
                                       self->search_.reset();
                                       self->showResults();
                                       self->refresh();
                                   });
    // A search may answer before start returns.
    if (searchNumber_ == number && answered_ != number) {
        // Keeping the handle of a search that already answered would leave the busy bar running,
        // as no further answer would clear it. A handle whose number is outdated is dropped too.
        search_ = std::move(run);
    }
    refresh();
}

// Stops the running search, if any, and removes the listed results. It does not call refresh(),
// which is left to the caller.
void WiFiPlacePicker::cancelSearch()
{
    if (search_) {
        search_->cancel();
    }
    search_.reset();
    // Raised even when nothing runs, so an answer still on its way no longer matches and is
    // ignored.
    ++searchNumber_;
    if (!results_.empty()) {
        results_.clear();
        showResults();
    }
}

// Turns the lookup on or off. startLookup() can finish at once and call this again with false, so
// locating_ may already be false when the last line refreshes.
void WiFiPlacePicker::setLocating(bool locating)
{
    // Lets select() pass false freely: without a running lookup nothing happens.
    if (locating == locating_) {
        return;
    }
    locating_ = locating;
    stopLookup();
    if (locating_) {
        startLookup();
    }
    refresh();
}

void WiFiPlacePicker::startLookup()
{
    cancelSearch();
    setNotice(std::nullopt);
    location_.request();
    location_.refreshFix();
    // A fix already at hand, or refused access, settles the lookup here and no timer is started.
    if (checkLocation()) {
        return;
    }
    lookupWaits_ = 0;
    const std::uint64_t number = ++lookupNumber_;
    // The tick checks that the sheet still exists and that its lookup is the current one, since a
    // retired timer lives on until the event loop releases it.
    lookupTimer_ = timers_(locatingWait, [self = QPointer(this), number] {
        if (self != nullptr && self->lookupNumber_ == number) {
            self->waited();
        }
    });
}

// Also reached from inside the timer's own tick, through waited() and setLocating(false), so the
// timer is retired rather than destroyed on the spot. The move leaves lookupTimer_ null, which
// waited() tests.
void WiFiPlacePicker::stopLookup()
{
    retire(std::move(lookupTimer_), this);
    ++lookupNumber_;
    lookupWaits_ = 0;
}

// Returns true when the lookup is over, by a fix or by refused access. The fix is tried first, so
// one that is available is used whatever the access state says.
bool WiFiPlacePicker::checkLocation()
{
    if (const auto fix = location_.fix()) {
        select({fix->latitude, fix->longitude}, wifiText("Current location"));
        return true;
    }
    const WiFiLocationAccess access = location_.access();
    if (access == WiFiLocationAccess::denied || access == WiFiLocationAccess::restricted ||
        access == WiFiLocationAccess::servicesOff) {
        setLocating(false);
        // Set after setLocating(false) has already refreshed, so the notice appears with the
        // refresh that both callers' paths make afterwards.
        setNotice(wifiText("Location unavailable"));
        return true;
    }
    return false;
}

// One timer tick. If locatingWaits were 3, ticks one and two would look for a fix and tick three
// would give up without looking again. The timer is not rearmed here, so it has to repeat by
// itself for the count to grow.
void WiFiPlacePicker::waited()
{
    if (!locating_ || lookupTimer_ == nullptr) {
        return;
    }
    ++lookupWaits_;
    if (lookupWaits_ >= locatingWaits) {
        setLocating(false);
        setNotice(wifiText("Location unavailable"));
        refresh();
        return;
    }
    checkLocation();
    refresh();
}

// Stores the text only; it reaches the screen with the next refresh().
void WiFiPlacePicker::setNotice(std::optional<QString> notice)
{
    notice_ = std::move(notice);
}

// Rebuilds the rows from results_ and hides the panel when there are none.
void WiFiPlacePicker::showResults()
{
    while (QLayoutItem* item = resultRows_->takeAt(0)) {
        if (item->widget() != nullptr) {
            item->widget()->hide();
            // A click on a row leads here through select() and cancelSearch() while that row is
            // still sending its signal, so it must not be deleted at once. Hiding it keeps it off
            // the screen until then.
            item->widget()->deleteLater();
        }
        // Frees the layout's entry, not the widget. The stretch at the end has an entry but no
        // widget.
        delete item;
    }
    if (results_.empty()) {
        resultPanel_->hide();
        return;
    }
    for (const auto& item : results_) {
        auto* row = new ResultRow(item, resultList_);
        resultRows_->addWidget(row);
        const MapCoordinate coordinate{item.latitude, item.longitude};
        // A result without a name is listed as "Pinned location", but choosing it leaves the name
        // field empty.
        const QString name = item.name ? QString::fromStdString(*item.name) : QString();
        connect(row, &QPushButton::clicked, this, [this, coordinate, name] { select(coordinate, name); });
    }
    // Keeps the rows at the top with their natural height.
    resultRows_->addStretch(1);
    const int wanted = resultList_->sizeHint().height() + 2;
    // Leaves 6 pixels free on each side of a narrow map. A list 80 high gives a panel of 82; one
    // 300 high is capped at 155 and scrolls.
    resultPanel_->setFixedSize(std::min(350, map_->width() - 12), std::min(155, wanted));
    QPalette look = resultPanel_->palette();
    QColor base = look.color(QPalette::Window);
    // Slightly transparent, so the map shows through behind the results.
    base.setAlphaF(0.92);
    look.setColor(QPalette::Window, base);
    resultPanel_->setPalette(look);
    resultPanel_->show();
    resultPanel_->raise();
}

// Brings the controls in line with the state. It must not write to the line edits, because their
// textChanged signals lead back here.
void WiFiPlacePicker::refresh()
{
    const bool searching = search_ != nullptr;
    searchButton_->setEnabled(!query_->text().trimmed().isEmpty());
    currentButton_->setEnabled(!locating_);
    progress_->setVisible(locating_ || searching);
    noticeRow_->setVisible(notice_.has_value());
    if (notice_) {
        noticeLabel_->setText(*notice_);
        // The notice is recognised by its text, so the wording here must stay the same as where
        // the lookup sets it. The button then appears only in the access states offersSettings()
        // names.
        settingsButton_->setVisible(*notice_ == wifiText("Location unavailable") && offersSettings(location_.access()));
    }
    name_->setEnabled(draft_.has_value());
    const auto place = selected();
    save_->setEnabled(place.has_value());
    apply_->setEnabled(enteredCoordinate().has_value());
    // With an unusable radius, say an emptied field, there is no selected place; the map then
    // falls back to the draft and keeps its pin while saving is disabled. A click on the map
    // selects that point without a name.
    map_->refresh(place ? place : draft_, [self = QPointer(this)](MapCoordinate coordinate) {
        if (self != nullptr) {
            self->select(coordinate, std::nullopt);
        }
    });
}

}  // namespace tovrin
