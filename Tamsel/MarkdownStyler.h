#pragma once

#include <QObject>
#include <QPointer>
#include <QTextLayout>
#include <functional>

class QTextDocument;

// Gives a plain-text document its Markdown appearance. After every edit it recomputes
// the styles of the whole text from MarkdownSpans and writes them as layout formats of
// the blocks whose formats differ; the characters, the undo history and the document's
// modification state stay as they are. No restyle happens while an input method
// composes; the next change catches up.
class MarkdownStyler final : public QObject {
    Q_OBJECT

public:
    explicit MarkdownStyler(QTextDocument *document, std::function<bool()> isComposing = {},
                            QObject *parent = nullptr);

    void restyle();

    // The document's text with block breaks as "\n": one UTF-16 unit per document position.
    static QString plainText(const QTextDocument *document);

    // The formats the whole text gets, as ranges in UTF-16 units of the text.
    static QList<QTextLayout::FormatRange> formats(const QString &text);

private:
    void onContentsChange(int position, int removed, int added);

    QPointer<QTextDocument> m_document;
    std::function<bool()> m_isComposing;
    bool m_restyling = false;
};
