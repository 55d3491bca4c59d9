/*
 * Shows one archived day read-only: a centered header with the day's date as its title and a line
 * of statistics as its caption, above either a read-only editor holding the day's Markdown or,
 * when the day has no text, a centered note. The constructor builds everything once from the
 * DaySummary it keeps, and calls the static helpers dateTitle and captionText for the two header
 * lines.
 */
#include "ArchiveReaderView.h"

#include "MonthGrid.h"
#include "WritingEditor.h"

#include <QLabel>
#include <QLocale>
#include <QVBoxLayout>
#include <cmath>

ArchiveReaderView::ArchiveReaderView(DaySummary summary, QWidget *parent)
    : QWidget(parent)
    , m_summary(std::move(summary))
{
    // Zero margins and spacing let the header and the text area meet the view's edges; the header
    // sets its own margins.
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto *header = new QWidget(this);
    // This is 680 plus the 32-pixel left and right margins set below, so the title and caption get
    // at most 680 pixels of text width.
    header->setMaximumWidth(680 + 64);
    auto *lines = new QVBoxLayout(header);
    lines->setContentsMargins(32, 24, 32, 0);
    lines->setSpacing(6);
    m_title = new QLabel(dateTitle(m_summary.entry.entryDate), header);
    m_title->setObjectName(QStringLiteral("readerTitle"));
    QFont titleFont = m_title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.25);
    titleFont.setWeight(QFont::DemiBold);
    m_title->setFont(titleFont);
    m_caption = new QLabel(captionText(m_summary), header);
    m_caption->setObjectName(QStringLiteral("readerCaption"));
    QFont captionFont = m_caption->font();
    captionFont.setPointSizeF(captionFont.pointSizeF() * 0.85);
    m_caption->setFont(captionFont);
    m_caption->setForegroundRole(QPalette::PlaceholderText);
    lines->addWidget(m_title);
    lines->addWidget(m_caption);
    // Centered, so on a wide window the header stays a bounded column instead of stretching.
    column->addWidget(header, 0, Qt::AlignHCenter);

    // An empty text gets the note instead of an empty editor; whichever widget is added takes
    // stretch 1 and fills the height under the header.
    if (m_summary.markdown().isEmpty()) {
        m_empty = new QLabel(QStringLiteral("The editor was opened, but nothing was written."), this);
        m_empty->setAlignment(Qt::AlignCenter);
        m_empty->setForegroundRole(QPalette::PlaceholderText);
        column->addWidget(m_empty, 1);
    } else {
        // Today's editor, not editable; it changes nothing.
        m_editor = WritingEditor::readOnly(m_summary.markdown(), this);
        column->addWidget(m_editor, 1);
    }
}

QString ArchiveReaderView::dateTitle(const LocalDate &day)
{
    // When calendarDate yields no date, the day's own description stands in for the localized long
    // date.
    const auto date = calendarDate(day);
    return date ? QLocale().toString(*date, QLocale::LongFormat) : day.description();
}

QString ArchiveReaderView::captionText(const DaySummary &summary)
{
    // Rounded to the nearest minute, halves away from zero.
    const qint64 minutes = std::llround(summary.activeSeconds() / 60.0);
    // For example, 150 active seconds give 2.5, which becomes 3 min; 89 seconds give 1 min.
    QStringList parts{QString::number(minutes) + QStringLiteral(" min written")};
    if (const auto goal = summary.goalSeconds()) {
        // Integer division truncates: a 1530-second goal shows as 25 min.
        const QString goalMinutes = QString::number(*goal / 60);
        parts << (summary.status() == DayStatus::completed
                      ? QStringLiteral("goal of ") + goalMinutes + QStringLiteral(" min reached")
                      : QStringLiteral("goal ") + goalMinutes + QStringLiteral(" min"));
    }
    parts << QString::number(summary.wordCount()) + QStringLiteral(" words");
    parts << (summary.entry.isArchived() ? QStringLiteral("archived") : QStringLiteral("in progress"));
    // The current text counts as a version too, so two alternates give "3 versions kept".
    if (!summary.alternates.empty())
        parts << QString::number(qint64(summary.alternates.size()) + 1) + QStringLiteral(" versions kept");
    // Without a goal or alternates this gives, for example, "3 min written · 212 words ·
    // archived".
    return parts.join(QStringLiteral(" \u00B7 "));
}
