#pragma once

#include "SpellChecker.h"

#include <QObject>
#include <QPointer>
#include <QTextLayout>
#include <functional>

class QTextDocument;

// Gives a plain-text document its Markdown appearance. After every edit it recomputes
// the styles of the whole text from MarkdownSpans, together with the spell checker's
// underlines when it has one, and writes them as layout formats of the blocks whose
// formats differ; each block's paragraph style (line height, spacing, list indents) goes
// to the block's EditorLayout data. The characters, the undo history and the document's
// modification state stay as they are. No restyle happens while an input method
// composes; the next change catches up.
class MarkdownStyler final : public QObject {
    Q_OBJECT

public:
    explicit MarkdownStyler(QTextDocument *document, std::function<bool()> isComposing = {},
                            QObject *parent = nullptr);

    void restyle();

    // Underlines the words this checker finds misspelled (none: no checking). The
    // checker must outlive the styler or be replaced first.
    void setSpellChecker(const SpellChecker *checker);
    const SpellChecker *spellChecker() const { return m_spellChecker; }

    // The document's text with block breaks as "\n": one UTF-16 unit per document position.
    static QString plainText(const QTextDocument *document);

    // The formats the whole text gets, as ranges in UTF-16 units of the text; the
    // misspelled words get a spell-check underline on top of their Markdown style.
    static QList<QTextLayout::FormatRange> formats(const QString &text,
                                                   const QList<SpellChecker::Word> &misspelled = {});

private:
    void onContentsChange(int position, int removed, int added);

    QPointer<QTextDocument> m_document;
    std::function<bool()> m_isComposing;
    const SpellChecker *m_spellChecker = nullptr;
    bool m_restyling = false;
};
