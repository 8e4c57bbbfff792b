#pragma once
// How every view fits a text it does not choose (a name a person gave, an
// SSID, a path, an agent's project) into the room it has: cut at the end
// with "…", never through a letter, and the whole text kept where the cut
// one is shown (tool tip and accessible name). A one-line text is fitted by
// `fittedLine` (OneLineLabel, ChoiceMenu and the item delegates use it); a
// text that may take several lines by `WrappedLabel`.

#include <QLabel>
#include <QString>

class QAction;
class QFontMetrics;
class QMenu;

namespace tovrin {

// `text` as it fits in `width` pixels on one line: whole, or cut at the end
// with "…".
QString fittedLine(const QFontMetrics& metrics, const QString& text, int width);
// The flag that wraps `text` within `width` for QPainter::drawText: at word
// boundaries, or anywhere when a word is longer than the line.
int wrapFlag(const QFontMetrics& metrics, const QString& text, int width);

// The tool tip that keeps a cut text whole, shown as written, never as markup.
QString wholeTextTip(const QString& text);

// Adds a menu entry that shows `name` as written (no shortcut mark), cut
// with "…" at `menuEntryWidth`, the whole name then in its tool tip, so no
// name makes a menu wider than a window.
inline constexpr int menuEntryWidth = 360;
QAction* addNameEntry(QMenu& menu, const QString& name);

// A plain-text label that wraps at word boundaries and, inside a word longer
// than its line, anywhere, so no name ever makes it wider than its place.
// With a line limit the last line ends in "…" when the text needs more; the
// whole text is then its tool tip. Where every word fits a line and nothing
// is cut it is drawn as a plain QLabel (selectable, when so flagged).
class WrappedLabel final : public QLabel {
    Q_OBJECT
public:
    explicit WrappedLabel(QWidget* parent = nullptr);
    // 0: as many lines as the text needs.
    void setMaximumLines(int lines);
    // In the secondary colour of the appearance in use.
    void setSecondary(bool secondary);
    int maximumLines() const { return maximumLines_; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    // The lines as drawn at the present width.
    QStringList shownLines() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void tint();
    struct Lines {
        QStringList lines;
        // Whether a word had to be broken or the text was cut.
        bool ownDrawing = false;
        bool cut = false;
    };
    Lines layoutFor(int width) const;
    int maximumLines_ = 0;
    bool secondary_ = false;
    // The tip this label set; one its owner set stays.
    QString ownTip_;
};

}  // namespace tovrin
