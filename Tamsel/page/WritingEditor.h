#pragma once

#include "EditorLayout.h"
#include "journal/LocalDate.h"
#include "writing/TypedInput.h"

#include <QFont>
#include <QFuture>
#include <QPlainTextEdit>
#include <QSet>
#include <QTextCharFormat>
#include <limits>
#include <optional>

class MarkdownStyler;
class QMenu;
class QMimeData;
class SpellChecker;
class WritingCoordinator;

// The text surface of today's page and of the archive reader. It admits only typed
// input: paste, drops and dictation are refused, and any other insertion that does
// not come from a key press or an input method's composition passes only under
// TypedInput::allowsNonKeyboardInsertion. Markdown styling comes from its own
// MarkdownStyler; its document's EditorLayout lays the paragraphs out by their styles.
//
// Today's page: WritingEditor(coordinator). The editor shows the coordinator's text
// and follows it (a different text replaces the content, keeping the selection when it
// still fits; an equal text leaves the view alone), is read-only while the coordinator's
// page is not writable (archived, or today's not open yet), reports each typed edit through noteEdit(), hands every
// change made in the view to textDidChange() (told by what changed, where the coordinator holds
// the text it was made from), and reports refusals through showBlockedNotice().
//
// Today's page checks spelling as the user writes, with the dictionary of the user's
// locale: misspelled words are underlined and the context menu offers suggestions. A
// chosen suggestion is an insertion without a key press, so it passes only under the
// typed-input rule and is not a typed edit.
//
// Archive reader: WritingEditor::readOnly(text, parent). A read-only editor without a
// coordinator; it only shows and styles the text (setText() replaces it).
class WritingEditor final : public QPlainTextEdit {
    Q_OBJECT

public:
    explicit WritingEditor(WritingCoordinator &coordinator, QWidget *parent = nullptr);
    static WritingEditor *readOnly(const QString &text, QWidget *parent = nullptr);
    ~WritingEditor() override;

    // The whole text with line breaks as "\n"; offsets are the document's (UTF-16).
    QString text() const;
    // Replaces the whole content; not an edit by the user, so nothing is reported.
    void setText(const QString &text);

    MarkdownStyler *styler() const { return m_styler; }
    // The checker that underlines and corrects misspellings; none turns checking off.
    void setSpellChecker(const SpellChecker *checker);
    // The same once the checker is made, unless another is set meanwhile: the whole text is
    // checked then, what was typed meanwhile too. Until then the checker set before stays.
    void setSpellCheckerWhenMade(QFuture<const SpellChecker *> checker);
    // Whether an input method's composition is open.
    bool isComposing() const { return m_composing; }

    // Shared by every editor and by the styler.
    static const QFont &editorFont();
    static const ParagraphStyle &editorParagraphStyle();
    static const QTextCharFormat &editorTypingFormat();

    // The cursor at a point of the viewport. A point in the space a line's height multiple or
    // its paragraph's spacing adds belongs to that line (the plain-text editor's own hit test
    // only knows the text's rectangles). Hides the base's non-virtual function on purpose.
    QTextCursor cursorForPosition(const QPoint &pos) const;

    // The horizontal inset for a view width: the text column is at most 680 wide.
    static int horizontalInset(int width);
    // Above the first line and below the last, part of the text so that it scrolls with it.
    static constexpr int verticalInset = 28;

public slots:
    // Paste is turned off; these report it and insert nothing (also when read-only).
    void paste();
    // Undo and redo are never refused and are not typed edits.
    void undo();
    void redo();

protected:
    bool event(QEvent *e) override;
    void keyPressEvent(QKeyEvent *e) override;
    void keyReleaseEvent(QKeyEvent *e) override;
    void inputMethodEvent(QInputMethodEvent *e) override;
    bool canInsertFromMimeData(const QMimeData *source) const override;
    void insertFromMimeData(const QMimeData *source) override;
    void dragEnterEvent(QDragEnterEvent *e) override;
    void dragMoveEvent(QDragMoveEvent *e) override;
    void dropEvent(QDropEvent *e) override;
    void contextMenuEvent(QContextMenuEvent *e) override;
    void resizeEvent(QResizeEvent *e) override;
    void paintEvent(QPaintEvent *e) override;
    void mousePressEvent(QMouseEvent *e) override;
    void mouseMoveEvent(QMouseEvent *e) override;
    void mouseReleaseEvent(QMouseEvent *e) override;
    void mouseDoubleClickEvent(QMouseEvent *e) override;

private:
    WritingEditor(WritingCoordinator *coordinator, QWidget *parent);
    void configure();
    void followCoordinator();
    void onContentsChange(int position, int removed, int added);
    void finishUserChange(bool typed);
    void rememberHistory();
    void revertForeignChange();
    void block(TypedInput::Blocked reason);
    bool keyIsDown() const;
    bool isPasteKey(const QKeyEvent *e) const;
    static bool typesACharacter(const QKeyEvent *e);
    void addSpellingSuggestions(QMenu *menu, int position);
    void replaceMisspelling(int start, const QString &word, const QString &suggestion);
    QPointF pointOnText(const QPointF &point) const;
    void fitScrollRange();
    void showHeightChange(const QTextBlock &from, const QTextBlock &to, const QRectF &changed, qreal movedFrom);
    int topLineShowing(QTextBlock block, int line, qreal bottom, int *topBlock = nullptr) const;
    void keepCursorInView();
    void sendOnText(QMouseEvent *e, void (*handler)(WritingEditor *, QMouseEvent *));
    // The caret at the end of the text replaced, rather than where it was when that still fits.
    void replaceText(const QString &text, bool caretAtEnd);
    void showCoordinatorText(bool caretAtEnd = false);
    // The text shown is the text last handed on: the coordinator's revision when it holds the
    // same units.
    void rememberShownText();
    // Whether the text shown differs from the text last handed on; only what the changes
    // since then touched is compared.
    bool differsFromLastText() const;
    std::optional<LocalDate> shownDay() const;
    void openPageAtItsEnd();
    void layOutRest();

    // What the scroll range was last set from: the blocks of the last screenful from this
    // one down, the document's lines and the view's height.
    struct LastScreen {
        int firstBlock = 0;
        int lines = 0;
        int height = 0;
    };
    std::optional<LastScreen> m_lastScreen;
    WritingCoordinator *m_coordinator = nullptr;
    MarkdownStyler *m_styler = nullptr;
    // The coordinator's revision of the text last handed on (or set), 0 when it is none of
    // them; the text itself is then kept here.
    quint64 m_revision = 0;
    QString m_lastText;
    // How much of m_lastText's start and end every change since left as it was.
    static constexpr qsizetype unchanged = std::numeric_limits<qsizetype>::max();
    qsizetype m_samePrefix = unchanged;
    qsizetype m_sameSuffix = unchanged;
    quint64 m_checkerChoice = 0; // moves on with every checker set or awaited
    quint64 m_userCheckerChoice = 0; // the user's dictionary, awaited until the first paint
    int m_undoSteps = 0;       // undo and redo steps after the last handled change
    int m_redoSteps = 0;
    bool m_commandAdded = false; // a new undo step since then (not undo or redo)
    QSet<quint64> m_keysDown; // physical keys held, see heldKeyId()
    bool m_composing = false;
    bool m_replacing = false;  // setText()
    bool m_reverting = false;
    bool m_inUserChange = false; // inside a key press or input-method event
    bool m_allowedChange = false; // undo, redo, or an insertion already checked
    bool m_changed = false;
    bool m_notifying = false; // the coordinator is being told of a change
    std::optional<LocalDate> m_shownDay; // the day of the page shown, when one is
    bool m_revealCaret = false; // the caret to be scrolled into view once shown
    // The first block that may not be laid out yet, -1 when none: the view lays out what it
    // shows, and the rest a slice at a time once it has painted, for the scroll range to
    // count every line.
    int m_unlaidFrom = -1;
    bool m_layingOut = false; // a slice is on its way
};
