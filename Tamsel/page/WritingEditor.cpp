#include "WritingEditor.h"

#include "MarkdownStyler.h"
#include "ScreenStyle.h"
#include "SpellChecker.h"
#include "WindowCommands.h"
#include "journal/Text.h"
#include "writing/WritingCoordinator.h"

#include <QAbstractNativeEventFilter>
#include <QAction>
#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QFontDatabase>
#include <QFutureWatcher>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QTimer>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPaintEvent>
#include <QPointer>
#include <QScrollBar>
#include <QStyleOptionSlider>
#include <QTextBlock>
#include <algorithm>
#include <array>
#include <cstring>

namespace {

// Input methods on X11 take key presses before any widget sees them, so the keys held
// down are also read from the raw event stream: a composition that starts while a key
// is down is typing, one that starts without any is dictation.
//
// The same stream tells a held key's repeats. The X server repeats a key as a release and a
// press at the same instant, or, for a client that asked for detectable auto-repeat, as
// presses without releases; Qt flags the first kind only when the press already waits in its
// queue as it reads the release, which a busy application often misses. So a press is a
// repeat when its key is down, or was released at this press's very instant. Focus moving in
// or out of a window forgets every key, since a key's release may then go elsewhere: a key
// pressed after that counts as typed.
class NativeKeyTracker final : public QAbstractNativeEventFilter {
public:
    static NativeKeyTracker &instance()
    {
        static NativeKeyTracker *tracker = [] {
            auto *t = new NativeKeyTracker;
            QCoreApplication::instance()->installNativeEventFilter(t);
            return t;
        }();
        return *tracker;
    }

    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *) override
    {
        if (eventType != "xcb_generic_event_t" || !message)
            return false;
        const auto *bytes = static_cast<const quint8 *>(message);
        const quint8 type = bytes[0] & 0x7f;
        const quint8 key = bytes[1];
        quint32 time = 0;
        std::memcpy(&time, bytes + 4, sizeof time);
        if (type == 2) { // key press
            const auto released = m_releasedAt.constFind(key);
            const bool repeat = m_down.contains(key) || (released != m_releasedAt.cend() && *released == time);
            m_down.insert(key);
            m_presses[m_nextPress] = {key, time, repeat};
            m_nextPress = (m_nextPress + 1) % m_presses.size();
        } else if (type == 3) { // key release
            m_down.remove(key);
            m_releasedAt.insert(key, time);
        } else if (type == 9 || type == 10) { // focus in or out
            clear();
        }
        return false;
    }

    bool anyDown() const { return !m_down.isEmpty(); }
    void clear()
    {
        m_down.clear();
        m_releasedAt.clear();
        m_presses.fill({});
    }
    // Whether the server's press behind a key event repeats a held key; false for an event
    // that did not come from the X server.
    bool isRepeat(const QKeyEvent *e) const
    {
        const quint32 time = quint32(e->timestamp());
        for (const Press &press : m_presses)
            if (press.key != 0 && press.key == e->nativeScanCode() && press.time == time)
                return press.repeat;
        return false;
    }

private:
    struct Press {
        quint8 key = 0; // X key codes start at 8
        quint32 time = 0;
        bool repeat = false;
    };
    QSet<quint8> m_down;
    QHash<quint8, quint32> m_releasedAt; // each key's last release, by the server's clock
    // The last presses read, for an input method that hands its keys on later.
    std::array<Press, 32> m_presses{};
    std::size_t m_nextPress = 0;
};

// A physical key is known by its scan code: its key code can differ between press and
// release (Shift+1 is pressed as "!" and, Shift let go first, released as "1"). Events
// without a scan code (synthesized ones) fall back to the key code.
quint64 heldKeyId(const QKeyEvent *e)
{
    if (e->nativeScanCode() != 0)
        return (quint64(1) << 32) | e->nativeScanCode();
    return quint32(e->key());
}

// The page's scroll bar. The plain editor sets its range from the page's line count, and the
// editor then from its own measure, whenever a key changes the number of lines, and the view
// may scroll by a line; each change repaints the whole bar, while on a long page its slider
// mostly stays on the same pixels. A change made by the page rather than by a hand on the bar
// repaints it only when, once the key is handled, the slider or the ends it reached moved.
class PageScrollBar final : public QScrollBar {
public:
    PageScrollBar() : QScrollBar(Qt::Vertical) {}

protected:
    void sliderChange(SliderChange change) override
    {
        if (change == SliderOrientationChange || !m_painted || isSliderDown() || repeatAction() != SliderNoAction) {
            QScrollBar::sliderChange(change);
            return;
        }
        if (std::exchange(m_checking, true))
            return;
        QMetaObject::invokeMethod(
            this,
            [this] {
                m_checking = false;
                if (!m_painted || *m_painted != look())
                    update();
            },
            Qt::QueuedConnection);
    }
    void paintEvent(QPaintEvent *e) override
    {
        m_painted = look();
        QScrollBar::paintEvent(e);
    }

private:
    struct Look {
        QRect slider;
        bool atMinimum = false;
        bool atMaximum = false;
        bool empty = false;

        friend bool operator==(const Look &, const Look &) = default;
    };
    Look look() const
    {
        QStyleOptionSlider option;
        initStyleOption(&option);
        return {style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, this),
                value() == minimum(), value() == maximum(), minimum() == maximum()};
    }

    std::optional<Look> m_painted;
    bool m_checking = false;
};

} // namespace

WritingEditor::WritingEditor(WritingCoordinator &coordinator, QWidget *parent) : WritingEditor(&coordinator, parent)
{
}

WritingEditor::WritingEditor(WritingCoordinator *coordinator, QWidget *parent)
    : QPlainTextEdit(parent), m_coordinator(coordinator)
{
    configure();
    if (m_coordinator) {
        // The dictionary is read once the page has painted (see paintEvent()), so that it
        // does not compete with the window's first frame; a checker set before wins.
        m_userCheckerChoice = ++m_checkerChoice;
        connect(m_coordinator, &WritingCoordinator::textChanged, this, &WritingEditor::followCoordinator);
        connect(m_coordinator, &WritingCoordinator::entryChanged, this, &WritingEditor::followCoordinator);
        connect(m_coordinator, &WritingCoordinator::isPageWritableChanged, this, &WritingEditor::followCoordinator);
        showCoordinatorText(true);
        setReadOnly(!m_coordinator->isPageWritable());
        openPageAtItsEnd();
    }
}

WritingEditor *WritingEditor::readOnly(const QString &text, QWidget *parent)
{
    auto *editor = new WritingEditor(nullptr, parent);
    editor->setReadOnly(true);
    editor->setText(text);
    return editor;
}

WritingEditor::~WritingEditor() = default;

namespace {

// Made again when the application's font asks for another size.
template<typename Value, typename Make>
const Value &forScale(Make make)
{
    static Value value;
    static qreal madeFor = 0;
    if (const qreal scale = ScreenStyle::scale(); scale != madeFor) {
        value = make();
        madeFor = scale;
    }
    return value;
}

} // namespace

const QFont &WritingEditor::editorFont()
{
    return forScale<QFont>([] {
        QFont f = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
        ScreenStyle::setPixelSize(f, 17);
        f.setWeight(QFont::Normal);
        return f;
    });
}

const ParagraphStyle &WritingEditor::editorParagraphStyle()
{
    return forScale<ParagraphStyle>([] {
        ParagraphStyle s;
        s.lineHeightMultiple = 1.45;
        s.spacingAfter = ScreenStyle::scaled(6);
        return s;
    });
}

const QTextCharFormat &WritingEditor::editorTypingFormat()
{
    // The colour is left to the palette so that it follows the theme.
    return forScale<QTextCharFormat>([] {
        QTextCharFormat f;
        f.setFont(editorFont());
        return f;
    });
}

int WritingEditor::horizontalInset(int width)
{
    return std::max(int((width - ScreenStyle::scaled(680)) * 0.5), ScreenStyle::scaledInt(32));
}

void WritingEditor::configure()
{
    NativeKeyTracker::instance();
    // The plain-text editor takes its layout only with a new document.
    auto *doc = new QTextDocument(this);
    auto *layout = new EditorLayout(doc);
    layout->setDefaultParagraphStyle(editorParagraphStyle());
    layout->setVerticalInset(ScreenStyle::scaled(verticalInset));
    doc->setDocumentLayout(layout);
    setDocument(doc);
    layout->setPaintDevice(viewport());
    setAcceptDrops(false);
    viewport()->setAcceptDrops(false);
    setUndoRedoEnabled(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBar(new PageScrollBar);
    // The plain editor pages by the view's height on a click beside the slider; it connected
    // that to the bar it made.
    connect(verticalScrollBar(), SIGNAL(actionTriggered(int)), this, SLOT(_q_verticalScrollbarActionTriggered(int)));
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setFont(editorFont());
    document()->setDefaultFont(editorFont());
    document()->setDocumentMargin(0);
    setCurrentCharFormat(editorTypingFormat());
    setViewportMargins(horizontalInset(0), 0, horizontalInset(0), 0);

    QPointer<WritingEditor> self(this);
    m_styler = new MarkdownStyler(document(), [self] { return self && self->m_composing; }, this);
    connect(document(), &QTextDocument::undoCommandAdded, this, [this] { m_commandAdded = true; });
    connect(document(), &QTextDocument::contentsChange, this, &WritingEditor::onContentsChange);
    // A key press or an input method's text is followed once it is handled.
    connect(this, &QPlainTextEdit::cursorPositionChanged, this, [this] {
        if (!m_inUserChange)
            keepCursorInView();
    });
    connect(verticalScrollBar(), &QScrollBar::rangeChanged, this, &WritingEditor::fitScrollRange);
    connect(layout, &EditorLayout::heightChanged, this, &WritingEditor::showHeightChange);
}

void WritingEditor::setSpellChecker(const SpellChecker *checker)
{
    ++m_checkerChoice;
    m_styler->setSpellChecker(checker);
}

void WritingEditor::setSpellCheckerWhenMade(QFuture<const SpellChecker *> checker)
{
    const quint64 choice = ++m_checkerChoice;
    if (checker.isFinished()) {
        m_styler->setSpellChecker(checker.result());
        return;
    }
    // The watcher goes with the editor, should it go first.
    auto *watcher = new QFutureWatcher<const SpellChecker *>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, choice] {
        if (choice == m_checkerChoice && watcher->future().resultCount() > 0)
            m_styler->setSpellChecker(watcher->result());
        watcher->deleteLater();
    });
    watcher->setFuture(std::move(checker));
}

QString WritingEditor::text() const
{
    return m_styler->text();
}

void WritingEditor::setText(const QString &newText)
{
    replaceText(newText, false);
}

void WritingEditor::replaceText(const QString &newText, bool caretAtEnd)
{
    const QTextCursor saved = textCursor();
    const int anchor = saved.anchor();
    const int position = saved.position();
    m_replacing = true;
    if (caretAtEnd && !isVisible() && document()->isEmpty()) {
        // The plain editor's own replacement puts the caret at the start and keeps it in view,
        // laying out blocks at a width the view does not have yet. Written into the empty page
        // as one insertion, in the format the replacement gives the text, it lays out nothing
        // and leaves the caret after it.
        const bool undo = document()->isUndoRedoEnabled();
        document()->setUndoRedoEnabled(false); // no history, as after a replacement
        QTextCursor cursor(document());
        cursor.beginEditBlock(); // a cursor measures where it ends up outside one
        cursor.insertText(newText, editorTypingFormat());
        cursor.endEditBlock();
        document()->setUndoRedoEnabled(undo);
        document()->setModified(false);
    } else {
        setPlainText(newText);
    }
    setCurrentCharFormat(editorTypingFormat());
    m_replacing = false;
    m_unlaidFrom = 0;
    rememberShownText();
    m_samePrefix = m_sameSuffix = unchanged;
    rememberHistory();
    if (!caretAtEnd && std::max(anchor, position) < document()->characterCount()) {
        QTextCursor cursor(document());
        cursor.setPosition(anchor);
        cursor.setPosition(position, QTextCursor::KeepAnchor);
        setTextCursor(cursor);
    }
    // Off screen the viewport is too small to hold a line, and keeping the cursor in view
    // scrolled the first one away: a text given before the editor shows starts at the top.
    if (!isVisible())
        verticalScrollBar()->setValue(0);
}

void WritingEditor::followCoordinator()
{
    if (!m_coordinator)
        return;
    setReadOnly(!m_coordinator->isPageWritable());
    // While it hears of an edit the coordinator may publish before it takes the text. The
    // revision shown is the text shown.
    if (!m_notifying && m_revision != m_coordinator->textRevision()) {
        if (Text::equal(m_coordinator->text(), text()))
            rememberShownText();
        else
            showCoordinatorText();
    }
    if (shownDay() != m_shownDay)
        openPageAtItsEnd();
    if (!isReadOnly() && isVisible() && window()->isActiveWindow() && !hasFocus())
        setFocus(Qt::OtherFocusReason);
}

void WritingEditor::showCoordinatorText(bool caretAtEnd)
{
    replaceText(m_coordinator->text(), caretAtEnd);
}

void WritingEditor::rememberShownText()
{
    m_lastText = text();
    m_revision = 0;
    // The next edit is told as an edit of the coordinator's text when that is what is shown;
    // the coordinator holds it then.
    if (m_coordinator && m_lastText == m_coordinator->text()) {
        m_lastText = QString();
        m_revision = m_coordinator->textRevision();
    }
}

bool WritingEditor::differsFromLastText() const
{
    const qsizetype size = document()->characterCount() - 1;
    const TextBuffer *held = m_revision ? &m_coordinator->textBuffer() : nullptr;
    if (size != (held ? held->size() : m_lastText.size()))
        return true;
    const qsizetype prefix = std::min(m_samePrefix, size);
    const qsizetype middle = size - prefix - std::min(m_sameSuffix, size - prefix);
    if (middle == 0)
        return false;
    const QString shown = MarkdownStyler::plainText(document(), prefix, middle);
    return held ? shown != held->mid(prefix, middle) : shown != QStringView(m_lastText).sliced(prefix, middle);
}

std::optional<LocalDate> WritingEditor::shownDay() const
{
    return m_coordinator->entry() ? std::optional(m_coordinator->entry()->entryDate) : std::nullopt;
}

// A page opened, the first one or another day's, waits at its end for the next word.
void WritingEditor::openPageAtItsEnd()
{
    m_shownDay = shownDay();
    m_revealCaret = !isVisible();
    if (!m_revealCaret) {
        moveCursor(QTextCursor::End);
        return;
    }
    // Off screen the view has no width of its own yet: keeping a caret at the end in view
    // would lay out the blocks above it at a width they are laid out again for once shown.
    // The view starts at the last block, so that placing the caret lays out that one alone;
    // shown, the view lays out its last screenful and scrolls the caret into it.
    verticalScrollBar()->setValue(document()->lastBlock().firstLineNumber());
    const int end = document()->characterCount() - 1;
    if (textCursor().position() == end && !textCursor().hasSelection())
        return;
    QTextCursor cursor(document());
    cursor.setPosition(end);
    setTextCursor(cursor);
}

void WritingEditor::block(TypedInput::Blocked reason)
{
    if (m_coordinator)
        m_coordinator->showBlockedNotice(reason);
}

bool WritingEditor::keyIsDown() const
{
    return !m_keysDown.isEmpty() || NativeKeyTracker::instance().anyDown();
}

bool WritingEditor::isPasteKey(const QKeyEvent *e) const
{
    return !typesACharacter(e)
        && (e->matches(QKeySequence::Paste) || (e->key() == Qt::Key_V && (e->modifiers() & Qt::ControlModifier)));
}

bool WritingEditor::typesACharacter(const QKeyEvent *e)
{
    // No editing command is a printable character without Ctrl, Alt or Meta; matching a
    // standard key builds the platform's list of its bindings, on every key typed.
    return !(e->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) && !e->text().isEmpty()
        && e->text().front().isPrint();
}

bool WritingEditor::event(QEvent *e)
{
    switch (e->type()) {
    case QEvent::ShortcutOverride: {
        // Keep every Ctrl+V variant away from menu shortcuts so the refusal is ours.
        auto *key = static_cast<QKeyEvent *>(e);
        // The window's commands come before the editor's own bindings (Ctrl+K).
        if (WindowCommands::forKey(this, key)) {
            key->ignore();
            return true;
        }
        if (!isReadOnly() && isPasteKey(key)) {
            key->accept();
            return true;
        }
        break;
    }
    case QEvent::FocusOut:
        m_keysDown.clear();
        NativeKeyTracker::instance().clear();
        break;
    case QEvent::Show: {
        if (!isReadOnly() && m_coordinator)
            setFocus(Qt::OtherFocusReason);
        const bool handled = QPlainTextEdit::event(e);
        // A page opened off screen shows where its caret waits once the view has its size.
        if (std::exchange(m_revealCaret, false))
            keepCursorInView();
        return handled;
    }
    case QEvent::PaletteChange:
        // The Markdown colours follow a new colour scheme.
        if (m_styler)
            m_styler->followLook();
        break;
    default:
        break;
    }
    return QPlainTextEdit::event(e);
}

void WritingEditor::keyPressEvent(QKeyEvent *e)
{
    // Here only when no shortcut took it, as in a window that is not the active one: the
    // window's content runs the command.
    if (WindowCommands::forKey(this, e)) {
        e->ignore();
        return;
    }
    // Tab is writing; Ctrl+Tab and Ctrl+Shift+Tab leave the page, as in the desktop's other
    // text views (the plain editor keeps the focus on any Tab while it is editable).
    if ((e->key() == Qt::Key_Tab || e->key() == Qt::Key_Backtab) && (e->modifiers() & Qt::ControlModifier)) {
        QWidget::focusNextPrevChild(e->key() == Qt::Key_Tab && !(e->modifiers() & Qt::ShiftModifier));
        e->accept();
        return;
    }
    // Ctrl+K is the calendar's key, never "delete to the end of the line".
    if (!typesACharacter(e) && e->matches(QKeySequence::DeleteEndOfLine)) {
        e->accept();
        return;
    }
    // A line break inside a paragraph would be stored as the paragraph break the page's
    // plain text has, and shown so when the page opens again: it is one from the start.
    if ((e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) && e->matches(QKeySequence::InsertLineSeparator)) {
        QKeyEvent paragraphBreak(e->type(), e->key(), e->modifiers() & ~Qt::ShiftModifier, e->nativeScanCode(),
                                 e->nativeVirtualKey(), e->nativeModifiers(), e->text(), e->isAutoRepeat(),
                                 e->count());
        if (paragraphBreak.matches(QKeySequence::InsertParagraphSeparator)) {
            keyPressEvent(&paragraphBreak);
            e->setAccepted(paragraphBreak.isAccepted());
            return;
        }
    }
    if (!e->isAutoRepeat())
        m_keysDown.insert(heldKeyId(e));
    if (isPasteKey(e) && !isReadOnly()) {
        block(TypedInput::Blocked::paste);
        e->accept();
        return;
    }
    if (isReadOnly()) {
        // Read, not edited: keys scroll the view, and no caret pulls it back to where the
        // cursor was left (the top, or a click).
        if (e->matches(QKeySequence::MoveToStartOfDocument) || e->matches(QKeySequence::MoveToEndOfDocument)) {
            verticalScrollBar()->triggerAction(e->matches(QKeySequence::MoveToStartOfDocument)
                                                   ? QAbstractSlider::SliderToMinimum
                                                   : QAbstractSlider::SliderToMaximum);
            e->accept();
            return;
        }
        QPlainTextEdit::keyPressEvent(e);
        return;
    }
    m_inUserChange = true;
    m_changed = false;
    QPlainTextEdit::keyPressEvent(e);
    m_inUserChange = false;
    keepCursorInView();
    if (m_changed)
        finishUserChange(!e->isAutoRepeat() && !NativeKeyTracker::instance().isRepeat(e));
}

void WritingEditor::keyReleaseEvent(QKeyEvent *e)
{
    if (!e->isAutoRepeat())
        m_keysDown.remove(heldKeyId(e));
    QPlainTextEdit::keyReleaseEvent(e);
}

void WritingEditor::inputMethodEvent(QInputMethodEvent *e)
{
    if (isReadOnly()) {
        QPlainTextEdit::inputMethodEvent(e);
        return;
    }
    const bool wasComposing = m_composing;
    const bool composes = !e->preeditString().isEmpty();
    const bool key = keyIsDown();
    bool typed = wasComposing || (composes && key) || (key && !e->commitString().isEmpty());
    if (!wasComposing && composes && !key) {
        // Marked text that begins without a key press is dictation.
        block(TypedInput::Blocked::dictation);
        e->accept();
        return;
    }
    if (!wasComposing && !composes && !key && !e->commitString().isEmpty()) {
        const int replaced = e->replacementLength() != 0 ? e->replacementLength()
                                                         : int(textCursor().selectedText().size());
        if (!TypedInput::allowsNonKeyboardInsertion(e->commitString(), replaced)) {
            block(TypedInput::Blocked::paste);
            e->accept();
            return;
        }
    }
    m_composing = composes;
    m_inUserChange = true;
    m_changed = false;
    const int composedIn = textCursor().block().position();
    QPlainTextEdit::inputMethodEvent(e);
    m_inUserChange = false;
    keepCursorInView();
    if (!m_composing) {
        // The input method's formats replaced the styling of its block.
        const int at = textCursor().position();
        m_styler->restyle(std::min(composedIn, at), std::max(composedIn, at));
    }
    if (typed || m_changed)
        finishUserChange(typed);
}

void WritingEditor::onContentsChange(int position, int removed, int added)
{
    // The text before the change and after it stayed.
    const qsizetype length = document()->characterCount() - 1;
    m_samePrefix = std::min<qsizetype>(m_samePrefix, position);
    m_sameSuffix = std::min<qsizetype>(m_sameSuffix, std::max<qsizetype>(length - position - added, 0));
    if (m_replacing || m_reverting)
        return;
    if (!differsFromLastText())
        return; // layout or format only
    if (m_inUserChange) {
        m_changed = true;
        return;
    }
    if (isReadOnly()) {
        revertForeignChange();
        return;
    }
    // Undo and redo move along the history without adding a step.
    const bool undoOrRedo = m_allowedChange
        || (!m_commandAdded
            && (document()->availableUndoSteps() != m_undoSteps || document()->availableRedoSteps() != m_redoSteps));
    if (!undoOrRedo && added > 0) {
        const QString inserted = MarkdownStyler::plainText(document(), position, added);
        if (!TypedInput::allowsNonKeyboardInsertion(inserted, removed)) {
            revertForeignChange();
            block(TypedInput::Blocked::paste);
            return;
        }
    }
    finishUserChange(false);
}

void WritingEditor::revertForeignChange()
{
    m_reverting = true;
    // Undo takes the change back; when it merged into the last undo step, that step's
    // earlier part is put back as one step of its own.
    if (document()->isUndoAvailable())
        document()->undo();
    const QString current = MarkdownStyler::plainText(document());
    const QString last = m_revision ? m_coordinator->text() : m_lastText;
    if (current != last) {
        qsizetype prefix = 0;
        const qsizetype shorter = std::min(current.size(), last.size());
        while (prefix < shorter && current[prefix] == last[prefix])
            ++prefix;
        qsizetype suffix = 0;
        while (suffix < shorter - prefix && current[current.size() - 1 - suffix] == last[last.size() - 1 - suffix])
            ++suffix;
        QTextCursor cursor(document());
        cursor.setPosition(int(prefix));
        cursor.setPosition(int(current.size() - suffix), QTextCursor::KeepAnchor);
        cursor.insertText(last.mid(prefix, last.size() - suffix - prefix));
        setTextCursor(cursor);
    }
    document()->clearUndoRedoStacks(QTextDocument::RedoStack);
    m_reverting = false;
    rememberHistory();
    // The document reports no change made while it reports one, so the styler reads the
    // text again.
    m_styler->restyle();
}

void WritingEditor::rememberHistory()
{
    m_undoSteps = document()->availableUndoSteps();
    m_redoSteps = document()->availableRedoSteps();
    m_commandAdded = false;
}

void WritingEditor::finishUserChange(bool typed)
{
    rememberHistory();
    const bool changed = differsFromLastText();
    const qsizetype samePrefix = std::exchange(m_samePrefix, unchanged);
    const qsizetype sameSuffix = std::exchange(m_sameSuffix, unchanged);
    if (!m_coordinator) {
        m_lastText = text();
        return;
    }
    m_notifying = true;
    if (typed)
        m_coordinator->noteEdit();
    if (changed) {
        const quint64 revision = m_coordinator->textRevision();
        if (m_revision == revision) {
            // Told by what changed alone: the rest of the page is neither read nor moved.
            const qsizetype length = document()->characterCount() - 1;
            const qsizetype prefix = std::min(samePrefix, length);
            const qsizetype suffix = std::min(sameSuffix, length - prefix);
            m_coordinator->textDidChange(revision, prefix, suffix,
                                         MarkdownStyler::plainText(document(), prefix, length - prefix - suffix));
        } else {
            m_coordinator->textDidChange(text());
        }
        if (m_coordinator->textRevision() != revision) {
            m_lastText = QString();
            m_revision = m_coordinator->textRevision();
            // What is saved is what is shown.
            Q_ASSERT(m_coordinator->text() == text());
        } else {
            m_lastText = text();
            m_revision = 0;
        }
    }
    m_notifying = false;
}

void WritingEditor::paste()
{
    block(TypedInput::Blocked::paste);
}

void WritingEditor::undo()
{
    m_allowedChange = true;
    QPlainTextEdit::undo();
    m_allowedChange = false;
}

void WritingEditor::redo()
{
    m_allowedChange = true;
    QPlainTextEdit::redo();
    m_allowedChange = false;
}

bool WritingEditor::canInsertFromMimeData(const QMimeData *) const
{
    return false;
}

void WritingEditor::insertFromMimeData(const QMimeData *)
{
    block(TypedInput::Blocked::paste);
}

void WritingEditor::dragEnterEvent(QDragEnterEvent *e)
{
    e->ignore();
}

void WritingEditor::dragMoveEvent(QDragMoveEvent *e)
{
    e->ignore();
}

void WritingEditor::dropEvent(QDropEvent *e)
{
    e->ignore();
}

void WritingEditor::contextMenuEvent(QContextMenuEvent *e)
{
    QMenu *menu = createStandardContextMenu(e->pos());
    addSpellingSuggestions(menu, cursorForPosition(e->pos()).position());
    // Route the menu's commands through this editor's own rules.
    for (QAction *action : menu->actions()) {
        void (WritingEditor::*slot)() = nullptr;
        if (action->objectName() == QLatin1String("edit-undo"))
            slot = &WritingEditor::undo;
        else if (action->objectName() == QLatin1String("edit-redo"))
            slot = &WritingEditor::redo;
        else if (action->objectName() == QLatin1String("edit-paste"))
            slot = &WritingEditor::paste;
        if (!slot)
            continue;
        disconnect(action, &QAction::triggered, nullptr, nullptr);
        connect(action, &QAction::triggered, this, slot);
        if (slot == &WritingEditor::paste)
            action->setEnabled(false);
    }
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(e->globalPos());
}

QPointF WritingEditor::pointOnText(const QPointF &point) const
{
    QPointF offset = contentOffset();
    for (QTextBlock block = firstVisibleBlock(); block.isValid() && offset.y() <= point.y(); block = block.next()) {
        const QRectF r = blockBoundingRect(block).translated(offset);
        if (block.isVisible() && point.y() < r.bottom()) {
            const QTextLine line = EditorLayout::lineAt(block, point.y() - r.top());
            if (line.isValid())
                return {point.x(), r.top() + line.y() + line.height() / 2};
            break;
        }
        offset.ry() += r.height();
    }
    return point;
}

// The plain-text editor scrolls by lines, and counts a line as shown once its text is: the
// space a line's height multiple adds above the text, and the inset below the last line, fell
// outside its range. These count a line from the top of that space to the top of the next.
int WritingEditor::topLineShowing(QTextBlock block, int line, qreal bottom, int *topBlock) const
{
    const qreal room = viewport()->height();
    int lineShown = block.firstLineNumber() + line; // a line taller than the view shows its top
    qreal extent = bottom;                          // from this block's top down to the bottom
    while (block.isValid()) {
        const QTextLayout *layout = block.layout();
        for (int i = line; i >= 0; --i) {
            const qreal top = i == 0 ? 0 : layout->lineAt(i - 1).naturalTextRect().bottom();
            if (extent - top > room) {
                if (topBlock)
                    *topBlock = block.blockNumber();
                return lineShown;
            }
            lineShown = block.firstLineNumber() + i;
        }
        do
            block = block.previous();
        while (block.isValid() && !block.isVisible());
        if (!block.isValid())
            break;
        extent += blockBoundingRect(block).height();
        line = block.layout()->lineCount() - 1;
    }
    if (topBlock)
        *topBlock = 0;
    return 0;
}

void WritingEditor::fitScrollRange()
{
    m_lastScreen.reset();
    if (!isVisible())
        return;
    const QTextBlock last = document()->lastBlock();
    const qreal height = blockBoundingRect(last).height();
    const int lines = last.layout()->lineCount();
    LastScreen screen{0, document()->lineCount(), viewport()->height()};
    const int maximum = lines == 0 ? 0 : topLineShowing(last, lines - 1, height, &screen.firstBlock);
    if (verticalScrollBar()->maximum() != maximum)
        verticalScrollBar()->setRange(0, maximum);
    if (verticalScrollBar()->maximum() == maximum)
        m_lastScreen = screen;
}

void WritingEditor::showHeightChange(const QTextBlock &from, const QTextBlock &to, const QRectF &changed,
                                     qreal movedFrom)
{
    // Only what lies from the block down moved; the range is set here, and only when it
    // changed, rather than through the plain editor's line-based range that it then corrects.
    // Blocks above the last screenful, with as many lines as before, leave it as it was.
    if (!m_lastScreen || !to.isValid() || to.blockNumber() >= m_lastScreen->firstBlock
        || document()->lineCount() != m_lastScreen->lines || viewport()->height() != m_lastScreen->height)
        fitScrollRange();
    if (!isVisible() || !from.isValid())
        return;
    const QPointF origin = blockBoundingGeometry(from).translated(contentOffset()).topLeft();
    const QRect view = viewport()->rect();
    QRegion region;
    const int moved = std::max(int(std::floor(origin.y() + (changed.isNull() ? 0 : movedFrom))), 0);
    if (moved < view.height())
        region += QRect(0, moved, view.width(), view.height() - moved);
    if (!changed.isNull()) {
        // Glyphs may reach a little past their advance (italics), the caret past the text.
        const qreal pad = 4 + cursorWidth();
        region += changed.translated(origin).adjusted(-pad, -2, pad, 2).toAlignedRect() & view;
    }
    if (!region.isEmpty())
        viewport()->update(region);
}

void WritingEditor::keepCursorInView()
{
    const QTextCursor cursor = textCursor();
    QTextBlock block = cursor.block();
    if (!isVisible() || !block.isValid() || !block.isVisible())
        return;
    const QRectF rect = blockBoundingGeometry(block).translated(contentOffset());
    const QTextLayout *layout = block.layout();
    const QTextLine line = layout->lineForTextPosition(cursor.positionInBlock());
    if (!line.isValid())
        return;
    const int i = line.lineNumber();
    // A block's last line owns the space below it: its spacing, and the last block's inset.
    const qreal top = i == 0 ? 0 : layout->lineAt(i - 1).naturalTextRect().bottom();
    const qreal bottom = i + 1 == layout->lineCount() ? rect.height() : line.naturalTextRect().bottom();
    int topLine = -1;
    if (rect.top() + top < 0)
        topLine = block.firstLineNumber() + i;
    else if (rect.top() + bottom > viewport()->height())
        topLine = topLineShowing(block, i, bottom);
    if (topLine >= 0 && topLine != verticalScrollBar()->value())
        verticalScrollBar()->setValue(topLine);
}

QTextCursor WritingEditor::cursorForPosition(const QPoint &pos) const
{
    return QPlainTextEdit::cursorForPosition(pointOnText(pos).toPoint());
}

void WritingEditor::sendOnText(QMouseEvent *e, void (*handler)(WritingEditor *, QMouseEvent *))
{
    const QPointF onText = pointOnText(e->position());
    if (onText == e->position()) {
        handler(this, e);
        return;
    }
    const QPointF shift = onText - e->position();
    QMouseEvent moved(e->type(), onText, e->scenePosition() + shift, e->globalPosition() + shift, e->button(),
                      e->buttons(), e->modifiers(), e->pointingDevice());
    moved.setTimestamp(e->timestamp());
    handler(this, &moved);
    e->setAccepted(moved.isAccepted());
}

void WritingEditor::mousePressEvent(QMouseEvent *e)
{
    sendOnText(e, [](WritingEditor *self, QMouseEvent *m) { self->QPlainTextEdit::mousePressEvent(m); });
}

void WritingEditor::mouseMoveEvent(QMouseEvent *e)
{
    sendOnText(e, [](WritingEditor *self, QMouseEvent *m) { self->QPlainTextEdit::mouseMoveEvent(m); });
}

void WritingEditor::mouseReleaseEvent(QMouseEvent *e)
{
    sendOnText(e, [](WritingEditor *self, QMouseEvent *m) { self->QPlainTextEdit::mouseReleaseEvent(m); });
}

void WritingEditor::mouseDoubleClickEvent(QMouseEvent *e)
{
    sendOnText(e, [](WritingEditor *self, QMouseEvent *m) { self->QPlainTextEdit::mouseDoubleClickEvent(m); });
}

void WritingEditor::addSpellingSuggestions(QMenu *menu, int position)
{
    const SpellChecker *checker = m_styler->spellChecker();
    if (!checker || isReadOnly())
        return;
    // The words underlined in the block under the position.
    const QTextBlock block = document()->findBlock(position);
    const auto *data = dynamic_cast<const BlockData *>(block.userData());
    if (!data || data->checker != checker)
        return;
    const QString blockText = block.text();
    const int offset = block.position();
    for (const SpellChecker::Word &word : data->underlined) {
        const int start = offset + word.start;
        if (position < start || position > start + word.length)
            continue;
        const QString misspelled = blockText.mid(word.start, word.length);
        QAction *first = menu->actions().value(0);
        for (const QString &suggestion : checker->suggestions(misspelled)) {
            auto *action = new QAction(suggestion, menu);
            connect(action, &QAction::triggered, this, [this, start, misspelled, suggestion] {
                replaceMisspelling(start, misspelled, suggestion);
            });
            menu->insertAction(first, action);
        }
        if (first && !menu->actions().isEmpty() && menu->actions().first() != first)
            menu->insertSeparator(first);
        return;
    }
}

void WritingEditor::replaceMisspelling(int start, const QString &word, const QString &suggestion)
{
    // The text may have changed while the menu was open.
    if (isReadOnly() || MarkdownStyler::plainText(document(), start, word.size()) != word)
        return;
    if (!TypedInput::allowsNonKeyboardInsertion(suggestion, word.size())) {
        block(TypedInput::Blocked::paste);
        return;
    }
    QTextCursor cursor(document());
    cursor.setPosition(start);
    cursor.setPosition(start + int(word.size()), QTextCursor::KeepAnchor);
    cursor.insertText(suggestion); // checked again, and reported, as a change without a key press
    setTextCursor(cursor);
}

void WritingEditor::resizeEvent(QResizeEvent *e)
{
    // The margins first: the base lays the text out again for the viewport's width, which
    // must already be the new column's.
    const int inset = horizontalInset(width());
    const QMargins margins(inset, 0, inset, 0);
    if (viewportMargins() != margins)
        setViewportMargins(margins);
    // A new width lays the page out anew: its lines are counted again.
    if (e->size().width() != e->oldSize().width())
        m_unlaidFrom = 0;
    QPlainTextEdit::resizeEvent(e);
}

void WritingEditor::layOutRest()
{
    m_layingOut = false;
    if (m_unlaidFrom < 0 || !isVisible())
        return;
    auto *layout = static_cast<EditorLayout *>(document()->documentLayout());
    // A slice short enough for a key pressed meanwhile to be handled at once.
    const QTextBlock next = layout->layOutFrom(document()->findBlockByNumber(m_unlaidFrom), QDeadlineTimer(4));
    m_unlaidFrom = next.isValid() ? next.blockNumber() : -1;
    if (m_unlaidFrom >= 0) {
        m_layingOut = true;
        QTimer::singleShot(0, this, &WritingEditor::layOutRest);
    }
}

void WritingEditor::paintEvent(QPaintEvent *e)
{
    QPlainTextEdit::paintEvent(e);
    // What the page holds beyond the view is laid out after this frame is on the screen.
    if (m_unlaidFrom >= 0 && !std::exchange(m_layingOut, true))
        QTimer::singleShot(0, this, &WritingEditor::layOutRest);
    if (const quint64 choice = std::exchange(m_userCheckerChoice, 0); choice && choice == m_checkerChoice) {
        // After this frame is on the screen.
        QTimer::singleShot(0, this, [this, choice] {
            if (choice == m_checkerChoice)
                setSpellCheckerWhenMade(SpellChecker::forUserLocale());
        });
    }
    // A caret after trailing spaces stops at the column's edge, which is the viewport's: the
    // base draws it just outside. It is drawn at the edge instead.
    const int edge = viewport()->width();
    const int position = textCursor().position();
    if (position > 0 && document()->characterAt(position - 1).isSpace() && e->rect().right() >= edge - cursorWidth()) {
        const QRect caret = cursorRect();
        if (caret.left() >= edge && getPaintContext().cursorPosition >= 0) {
            QPainter painter(viewport());
            painter.fillRect(QRect(edge - cursorWidth(), caret.top(), cursorWidth(), caret.height()),
                             palette().color(QPalette::Text));
        }
    }
    // Misspelled words get a red wavy underline, drawn here from each block's data: as
    // formats they would split a long paragraph into a layout item per word.
    if (!m_styler->spellChecker())
        return;
    // Made for the first underline in the painted area: most keys paint none.
    std::optional<QPainter> painter;
    const qreal bottom = e->rect().bottom() + 1;
    // Each block's place adds up from the first one shown, as the base paints them.
    QPointF offset = contentOffset();
    for (QTextBlock block = firstVisibleBlock(); block.isValid(); block = block.next()) {
        const QRectF rect = blockBoundingRect(block).translated(offset);
        if (rect.top() > bottom)
            break;
        offset.ry() += rect.height();
        auto *data = dynamic_cast<BlockData *>(block.userData());
        const QTextLayout *layout = block.layout();
        if (!block.isVisible() || !data || data->underlined.isEmpty() || !layout || rect.bottom() < e->rect().top())
            continue;
        // Where the words sit is kept with the lines the layout measured (asked for just
        // above), and goes when they are laid out again.
        const QList<SpellChecker::Word> &words = data->underlined;
        std::vector<std::optional<std::vector<std::pair<qreal, qreal>>>> unkept;
        auto *ends = &unkept;
        if (auto &measured = data->measured) {
            if (measured->underlinedFor != words || measured->underlineEnds.size() != size_t(layout->lineCount())) {
                measured->underlinedFor = words;
                measured->underlineEnds.assign(size_t(layout->lineCount()), std::nullopt);
            }
            ends = &measured->underlineEnds;
        } else {
            unkept.resize(size_t(layout->lineCount()));
        }
        // Only the lines in the painted area: a long paragraph reaches far beyond it.
        for (int i = 0; i < layout->lineCount(); ++i) {
            const QTextLine line = layout->lineAt(i);
            const qreal y = rect.top() + line.y() + line.ascent() + 2.5;
            if (y + 2 < e->rect().top())
                continue;
            if (y - 2 > bottom)
                break;
            auto &lineEnds = (*ends)[size_t(i)];
            if (!lineEnds) {
                lineEnds.emplace();
                const int lineStart = line.textStart();
                const int lineEnd = lineStart + line.textLength();
                const auto endsAfter = [](int at, const SpellChecker::Word &w) { return at < w.start + w.length; };
                auto word = std::upper_bound(words.cbegin(), words.cend(), lineStart, endsAfter);
                for (; word != words.cend() && word->start < lineEnd; ++word)
                    lineEnds->emplace_back(line.cursorToX(std::max(word->start, lineStart)),
                                           line.cursorToX(std::min(word->start + word->length, lineEnd)));
            }
            for (const auto &[x1, x2] : *lineEnds) {
                const qreal left = rect.left() + std::min(x1, x2);
                const qreal right = rect.left() + std::max(x1, x2);
                QPainterPath wave;
                wave.moveTo(left, y);
                bool up = true;
                for (qreal x = left; x < right; x += 2, up = !up)
                    wave.lineTo(std::min(x + 2, right), up ? y - 1.5 : y);
                if (!painter) {
                    painter.emplace(viewport());
                    painter->setRenderHint(QPainter::Antialiasing);
                    painter->setPen(QPen(QColor(Qt::red), 1));
                }
                painter->drawPath(wave);
            }
        }
    }
}
