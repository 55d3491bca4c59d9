#pragma once

#include "versions/DaySummary.h"

#include <QWidget>

class QLabel;
class QVBoxLayout;
class WritingEditor;

// One past day, read-only: its date, a one-line summary and the shown version's text.
class ArchiveReaderView final : public QWidget {
    Q_OBJECT
public:
    explicit ArchiveReaderView(DaySummary summary, QWidget *parent = nullptr);

    const DaySummary &summary() const { return m_summary; }
    // A newer summary of the day: the texts follow it, the editor keeps its place.
    void setSummary(DaySummary summary);

    // "Tuesday, March 5, 2024" in the user's locale, from the day's calendar fields.
    static QString dateTitle(const LocalDate &day);
    // "12 min written · goal 15 min · 240 words · archived · 2 versions kept"
    static QString captionText(const DaySummary &summary);

    QLabel *titleLabel() const { return m_title; }
    QLabel *captionLabel() const { return m_caption; }
    // The read-only editor, or none when the page holds no text.
    WritingEditor *editor() const { return m_editor; }
    // The sentence shown in place of an empty page, or none.
    QLabel *emptyLabel() const { return m_empty; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void showSummary();

    DaySummary m_summary;
    QVBoxLayout *m_column = nullptr;
    QWidget *m_header = nullptr;
    QLabel *m_title = nullptr;
    QLabel *m_caption = nullptr;
    WritingEditor *m_editor = nullptr;
    QLabel *m_empty = nullptr;
};
