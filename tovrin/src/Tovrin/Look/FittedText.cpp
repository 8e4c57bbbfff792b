/*
 * Fits text into a given width, on one line by eliding or on several through WrappedLabel. The
 * label's height and its painting both rest on layoutFor(), so the two agree on the lines. When
 * layoutFor() finds that a word must be broken or the text cut, the label measures and paints the
 * lines itself; otherwise both jobs go to QLabel. The lines are not cached: they are laid out
 * again for each query, at the width it gives.
 */
#include "Tovrin/Look/FittedText.hpp"

#include "Tovrin/Look/WorkspaceControls.hpp"

#include <QEvent>
#include <QAction>
#include <QFontMetrics>
#include <QMenu>
#include <QPainter>
#include <QRegularExpression>
#include <QTextLayout>
#include <QTextOption>

#include <algorithm>

namespace tovrin {

QString fittedLine(const QFontMetrics& metrics, const QString& text, int width)
{
    return metrics.elidedText(text, Qt::ElideRight, std::max(0, width));
}

namespace {

bool wordLongerThan(const QFontMetrics& metrics, const QString& text, int width)
{
    for (const QString& word : text.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts)) {
        if (metrics.horizontalAdvance(word) > width) {
            return true;
        }
    }
    return false;
}

}  // namespace

int wrapFlag(const QFontMetrics& metrics, const QString& text, int width)
{
    return wordLongerThan(metrics, text, width) ? Qt::TextWrapAnywhere : Qt::TextWordWrap;
}

QString wholeTextTip(const QString& text)
{
    // Escaping turns markup in the text into visible characters. An empty text stays empty, so
    // that it still counts as no tip.
    return text.isEmpty() ? QString() : Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal);
}

QAction* addNameEntry(QMenu& menu, const QString& name)
{
    const QString shown = fittedLine(menu.fontMetrics(), name, menuEntryWidth);
    // Doubled after the cut, so the extra marks neither count towards the width nor show up as a
    // difference from the name below: "R&D" goes in as "R&&D" and shows as "R&D".
    QAction* action = menu.addAction(QString(shown).replace(QLatin1Char('&'), QLatin1String("&&")));
    if (shown != name) {
        action->setToolTip(name);
        // A QMenu shows no tool tips of its actions unless told to.
        menu.setToolTipsVisible(true);
    }
    return action;
}

// ---- wrapped label -------------------------------------------------------------

namespace {

// Width a label asks for before it wraps: about fifty characters, as a
// wrapping label of the style does, so a long name never widens a sheet.
constexpr int preferredCharacters = 50;

}  // namespace

WrappedLabel::WrappedLabel(QWidget* parent) : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void WrappedLabel::setSecondary(bool secondary)
{
    secondary_ = secondary;
    tint();
}

void WrappedLabel::tint()
{
    if (secondary_) {
        tintSecondary(*this);
    }
}

void WrappedLabel::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::PaletteChange) {
        tint();
    }
    QLabel::changeEvent(event);
}

void WrappedLabel::setMaximumLines(int lines)
{
    maximumLines_ = std::max(0, lines);
    updateGeometry();
    update();
}

WrappedLabel::Lines WrappedLabel::layoutFor(int width) const
{
    Lines out;
    const QString whole = text();
    if (whole.isEmpty()) {
        return out;
    }
    const QFontMetrics metrics = fontMetrics();
    const int room = std::max(1, width);
    // QLabel wraps plain text at word boundaries only, so a word wider than the line means this
    // label must draw the text itself.
    out.ownDrawing = wordLongerThan(metrics, whole, room);
    QTextLayout layout(whole, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) {
            break;
        }
        // The line knows how much text it holds only once its width is set, so textLength() is
        // read after this.
        line.setLineWidth(room);
        const int start = line.textStart();
        // The last allowed line takes all the text that is left, not just its own share, so that
        // eliding can tell whether something is lost. With a limit of 2 this happens once one line
        // is stored; with a limit of 0 it never does.
        if (maximumLines_ > 0 && out.lines.size() == maximumLines_ - 1) {
            const QString rest = whole.mid(start).trimmed();
            const QString shown = fittedLine(metrics, rest, room);
            out.cut = shown != rest;
            out.lines.push_back(shown);
            break;
        }
        out.lines.push_back(whole.mid(start, line.textLength()).trimmed());
    }
    layout.endLayout();
    out.ownDrawing = out.ownDrawing || out.cut;
    return out;
}

QStringList WrappedLabel::shownLines() const { return layoutFor(contentsRect().width()).lines; }

int WrappedLabel::heightForWidth(int width) const
{
    const QMargins margins = contentsMargins();
    const Lines lines = layoutFor(width - margins.left() - margins.right());
    if (!lines.ownDrawing) {
        return QLabel::heightForWidth(width);
    }
    const QFontMetrics metrics = fontMetrics();
    const auto count = static_cast<int>(lines.lines.size());
    // Three lines take one font height and two line spacings; paintEvent() steps by the same
    // amounts.
    return metrics.height() + std::max(0, count - 1) * metrics.lineSpacing() + margins.top() + margins.bottom();
}

QSize WrappedLabel::sizeHint() const
{
    const QMargins margins = contentsMargins();
    const QFontMetrics metrics = fontMetrics();
    const int oneLine = metrics.horizontalAdvance(text());
    // A short text asks for its own width, a long one for fifty average characters; the height
    // then follows from that width.
    const int width = std::min(oneLine, metrics.averageCharWidth() * preferredCharacters) + margins.left() +
                      margins.right();
    return {width, heightForWidth(width)};
}

QSize WrappedLabel::minimumSizeHint() const
{
    const QMargins margins = contentsMargins();
    const QFontMetrics metrics = fontMetrics();
    // Room for one wide letter and the ellipsis, or for the whole text when that is narrower, so a
    // layout may squeeze the label far below its size hint.
    const int least = std::min(metrics.horizontalAdvance(text()), metrics.horizontalAdvance(QStringLiteral("W\u2026")));
    return {least + margins.left() + margins.right(), metrics.height() + margins.top() + margins.bottom()};
}

void WrappedLabel::paintEvent(QPaintEvent* event)
{
    const QRect area = contentsRect();
    const Lines lines = layoutFor(area.width());
    // The whole text where it is cut; a tip of the owner's own stays.
    if (toolTip().isEmpty() || toolTip() == ownTip_) {
        ownTip_ = lines.cut ? wholeTextTip(text()) : QString();
        if (toolTip() != ownTip_) {
            setToolTip(ownTip_);
        }
    }
    if (!lines.ownDrawing) {
        QLabel::paintEvent(event);
        return;
    }
    QPainter painter(this);
    painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, foregroundRole()));
    painter.setFont(font());
    const QFontMetrics metrics = fontMetrics();
    const auto count = static_cast<int>(lines.lines.size());
    const int height = metrics.height() + std::max(0, count - 1) * metrics.lineSpacing();
    int top = area.top();
    if (alignment() & Qt::AlignBottom) {
        // QRect::bottom() is the last row inside the area, hence the 1: rows 0 to 39 and a height
        // of 30 give a top of 10.
        top = area.bottom() + 1 - height;
    } else if (alignment() & Qt::AlignVCenter) {
        top = area.top() + (area.height() - height) / 2;
    }
    const int horizontal = static_cast<int>(alignment() & Qt::AlignHorizontal_Mask);
    for (const QString& line : lines.lines) {
        painter.drawText(QRect(area.left(), top, area.width(), metrics.height()),
                         horizontal | Qt::AlignVCenter | Qt::TextSingleLine, line);
        top += metrics.lineSpacing();
    }
}

}  // namespace tovrin
