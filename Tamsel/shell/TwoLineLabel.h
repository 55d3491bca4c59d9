#pragma once

#include <QLabel>
#include <QStringList>

// A sentence on two lines at most while it wraps: what does not fit ends in an ellipsis.
// The text stays the whole sentence, for the tooltip the host sets. A host that gives the
// label room for every line turns the cap off.
class TwoLineLabel : public QLabel {
    Q_OBJECT

public:
    using QLabel::QLabel;

    void setCappedAtTwoLines(bool capped);
    bool cappedAtTwoLines() const { return m_capped; }

    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // While capped and wrapping, the lines drawn at the label's width, the last ending in
    // "…" where the text is cut; else the whole text.
    QStringList shownLines() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    bool capping() const { return m_capped && wordWrap(); }
    int twoLines() const;
    QSize capped(QSize size) const;

    bool m_capped = true;
};
