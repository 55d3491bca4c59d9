/*
 * Shows one day's page read-only. A header holds the date title and a one-line caption built from
 * a DaySummary. Below it sits either a read-only WritingEditor with the markdown or a centred
 * sentence when that text is empty. The constructor builds the header once and calls
 * showSummary(), which setSummary() calls again for a changed summary. showSummary reuses the
 * existing editor when it can and otherwise swaps the body widget, and resizeEvent keeps the
 * header's side margins equal to the editor's text inset for the current width.
 */
#include "ArchiveReaderView.h"

#include "DateTexts.h"
#include "ScreenStyle.h"
#include "WritingEditor.h"

#include <QLabel>
#include <QLocale>
#include <QScrollBar>
#include <QVBoxLayout>
#include <cmath>

ArchiveReaderView::ArchiveReaderView(DaySummary summary, QWidget *parent)
    : QWidget(parent)
    , m_summary(std::move(summary))
{
    m_column = new QVBoxLayout(this);
    m_column->setContentsMargins(0, 0, 0, 0);
    m_column->setSpacing(0);

    // Its side padding follows the width (resizeEvent) like the editor's text column.
    m_header = new QWidget(this);
    m_header->setObjectName(QStringLiteral("readerHeader"));
    auto *lines = new QVBoxLayout(m_header);
    // The insets for a width of 0 hold only until the first resizeEvent replaces them with those
    // for the real width.
    lines->setContentsMargins(WritingEditor::horizontalInset(0), ScreenStyle::scaledInt(24), WritingEditor::horizontalInset(0), 0);
    lines->setSpacing(ScreenStyle::scaledInt(6));
    m_title = new QLabel(m_header);
    m_title->setObjectName(QStringLiteral("readerTitle"));
    m_title->setFont(ScreenStyle::sized(m_title->font(), ScreenStyle::title3Size, QFont::DemiBold));
    m_caption = new QLabel(m_header);
    m_caption->setObjectName(QStringLiteral("readerCaption"));
    m_caption->setFont(ScreenStyle::sized(m_caption->font(), ScreenStyle::captionSize));
    ScreenStyle::setSecondaryText(m_caption);
    lines->addWidget(m_title);
    lines->addWidget(m_caption);
    m_column->addWidget(m_header);

    showSummary();
}

void ArchiveReaderView::setSummary(DaySummary summary)
{
    // An equal summary changes nothing, so the editor's text, selection and scroll position stay
    // as they are.
    if (summary == m_summary)
        return;
    m_summary = std::move(summary);
    showSummary();
}

void ArchiveReaderView::showSummary()
{
    m_title->setText(dateTitle(m_summary.entry.entryDate));
    m_caption->setText(captionText(m_summary));

    // Four cases follow. With an editor shown and text present, the text is updated in place. With
    // the empty label shown and the text still empty, nothing happens. Otherwise whichever body
    // exists is deleted and the other is built, so at most one of m_editor and m_empty is
    // non-null.
    const QString &markdown = m_summary.markdown();
    if (m_editor && !markdown.isEmpty()) {
        // The same editor follows the text, keeping its selection and scroll position.
        if (m_editor->text() != markdown) {
            // The scroll value is read before setText and put back after it, so the reader stays
            // at the same place in the page.
            const int scrolled = m_editor->verticalScrollBar()->value();
            m_editor->setText(markdown);
            m_editor->verticalScrollBar()->setValue(scrolled);
        }
        return;
    }
    if (m_empty && markdown.isEmpty())
        return;

    // Deleting a null pointer does nothing, so both deletions run whatever body existed; a deleted
    // child widget also leaves m_column.
    delete m_editor;
    m_editor = nullptr;
    delete m_empty;
    m_empty = nullptr;
    if (markdown.isEmpty()) {
        m_empty = new QLabel(QStringLiteral("The editor was opened, but nothing was written."), this);
        m_empty->setAlignment(Qt::AlignCenter);
        ScreenStyle::setSecondaryText(m_empty);
        // Stretch 1 gives the body all the height below the header.
        m_column->addWidget(m_empty, 1);
    } else {
        // Today's editor, not editable; it changes nothing.
        m_editor = WritingEditor::readOnly(markdown, this);
        // A screen reader names the editor by the day's date title.
        m_editor->setAccessibleName(m_title->text());
        m_column->addWidget(m_editor, 1);
    }
}

void ArchiveReaderView::resizeEvent(QResizeEvent *event)
{
    // The header's lines start where the editor's text column starts: at most 680
    // points wide, centred, and at least 32 points in from each side.
    const int inset = WritingEditor::horizontalInset(width());
    // All four margins are restated because setContentsMargins replaces them together; only the
    // sides depend on the width.
    m_header->layout()->setContentsMargins(inset, ScreenStyle::scaledInt(24), inset, 0);
    QWidget::resizeEvent(event);
}

QString ArchiveReaderView::dateTitle(const LocalDate &day)
{
    const auto date = calendarDate(day);
    // The current locale's long date format is used when calendarDate converts the day; otherwise
    // the text is the day's own description.
    return date ? QLocale().toString(*date, QLocale::LongFormat) : day.description();
}

QString ArchiveReaderView::captionText(const DaySummary &summary)
{
    // Rounded to the nearest minute, halves away from zero.
    const qint64 minutes = std::llround(summary.activeSeconds() / 60.0);
    QStringList parts{QString::number(minutes) + QStringLiteral(" min written")};
    // The goal part appears only when goalSeconds() gives a value, and its wording depends only on
    // whether the status is completed.
    if (const auto goal = summary.goalSeconds()) {
        const QString goalMinutes = QString::number(*goal / 60);
        parts << (summary.status() == DayStatus::completed
                      ? QStringLiteral("goal of ") + goalMinutes + QStringLiteral(" min reached")
                      : QStringLiteral("goal ") + goalMinutes + QStringLiteral(" min"));
    }
    parts << QString::number(summary.wordCount()) + QStringLiteral(" words");
    parts << (summary.entry.isArchived() ? QStringLiteral("archived") : QStringLiteral("in progress"));
    if (!summary.alternates.empty())
        parts << QString::number(qint64(summary.alternates.size()) + 1) + QStringLiteral(" versions kept");
    return parts.join(QStringLiteral(" \u00B7 "));
}
