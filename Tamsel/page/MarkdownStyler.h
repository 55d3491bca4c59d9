#pragma once

#include "SpellChecker.h"
#include "markdown/MarkdownSpans.h"

#include <QObject>
#include <QPointer>
#include <QTextLayout>
#include <functional>
#include <optional>
#include <vector>

class QTextBlock;
class QTextDocument;

// Gives a plain-text document its Markdown appearance, together with the spell checker's
// underlines when it has one: layout formats of the blocks, and each block's paragraph
// style (line height, spacing, list indents) and misspelled words as the block's EditorLayout data. The
// characters, the undo history and the document's modification state stay as they are.
//
// What the person sees always equals a restyle of the whole text, but an edit costs only
// what it changed: the text is taken in runs of whole Markdown blocks that parse the same
// alone as within the page, only the runs an edit touched are read from the document and
// parsed again, only their blocks' formats are compared and written where they differ, and
// spelling is checked again only in the words an edit touched. No restyle happens while an
// input method composes; the next change catches up.
class MarkdownStyler final : public QObject {
    Q_OBJECT

public:
    explicit MarkdownStyler(QTextDocument *document, std::function<bool()> isComposing = {},
                            QObject *parent = nullptr);

    // Restyles the whole text.
    void restyle();
    // Restyles the whole text where the application's colours or font size changed since it
    // was styled: its formats are made for those.
    void followLook();
    // Styles what changed since the last restyle, and the blocks from `from` to `to`
    // whatever their formats are now (an input method replaces the formats of its block).
    void restyle(int from, int to);

    // Underlines the words this checker finds misspelled (none: no checking). The
    // checker must outlive the styler or be replaced first.
    void setSpellChecker(const SpellChecker *checker);
    const SpellChecker *spellChecker() const { return m_spellChecker; }

    // The document's text as plainText() gives it; read again after a change when asked for.
    const QString &text() const;

    // The document's text with block breaks as "\n": one UTF-16 unit per document position.
    static QString plainText(const QTextDocument *document);
    // Its units [from, from + length).
    static QString plainText(const QTextDocument *document, qsizetype from, qsizetype length);

    // The formats the whole text gets, as ranges in UTF-16 units of the text. Misspelled
    // words are no formats: the editor underlines them from each block's data.
    static QList<QTextLayout::FormatRange> formats(const QString &text);

private:
    // Text that parses alone as it does within the page. Its first line follows a blank
    // line, and no Markdown block of the text before it reaches into it.
    struct Chunk {
        Chunk() = default;
        Chunk(qsizetype start, qsizetype length, bool dirty = true) : start(start), length(length), dirty(dirty) {}

        qsizetype start = 0;
        qsizetype length = 0;
        std::vector<MarkdownSpan> spans; // in UTF-16 units of the chunk
        bool dirty = true;               // to be parsed and styled again
        qsizetype referenceMarks = 0;    // "]:" in its text
        std::optional<QString> text;     // its text while it waits to be parsed, as last read

        qsizetype end() const { return start + length; }
    };

    void onContentsChange(int position, int removed, int added);
    void resync();
    size_t chunkAt(qsizetype position) const;
    void restyleDirty();
    // Takes the chunk's text as read, with its "]:".
    void takeText(Chunk &chunk, QString text);
    // The text [from, to), read from the document unless the whole text is at hand.
    QString textOf(qsizetype from, qsizetype to) const;
    // Marks the chunks [from, to) to be parsed again.
    void markDirty(size_t from, size_t to);
    // Styles the chunk's blocks; `text` is the chunk's.
    void styleBlocks(const Chunk &chunk, QStringView text);
    void clearStyle();

    QPointer<QTextDocument> m_document;
    std::function<bool()> m_isComposing;
    const SpellChecker *m_spellChecker = nullptr;
    qsizetype m_length = 0; // of the document's text
    // The whole text while the document has not changed since it was read: a change reads
    // only what it touched.
    mutable std::optional<QString> m_text;
    std::vector<Chunk> m_chunks;
    // No chunk outside [first, second) is dirty: a restyle looks at these alone, not at the
    // page's every chunk. The end may lie past the last chunk.
    std::pair<size_t, size_t> m_dirtyChunks{0, 0};
    qsizetype m_referenceMarks = 0; // "]:" in the text: a link reference definition may be anywhere
    std::pair<qint64, qreal> m_look{0, 0}; // the colours and font size the formats were made for
    std::pair<qsizetype, qsizetype> m_reported{-1, -1}; // the change the document is reporting
    std::pair<qsizetype, qsizetype> m_touched{-1, -1};  // its first and last positions, with the blocks styled
    bool m_restyling = false;
    bool m_changedWhileRestyling = false; // a change reported during the restyle under way
};
