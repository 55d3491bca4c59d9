#include "EditorLayout.h"
#include "MarkdownStyler.h"
#include "ScreenStyle.h"
#include "WritingEditor.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QPalette>
#include <QPlainTextDocumentLayout>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

namespace {

// The layout format at a position of the whole text (an empty format where none is set).
QTextCharFormat formatAt(const QTextDocument &doc, int position)
{
    const QTextBlock block = doc.findBlock(position);
    const int local = position - block.position();
    for (const QTextLayout::FormatRange &r : block.layout()->formats()) {
        if (r.start <= local && local < r.start + r.length)
            return r.format;
    }
    return {};
}

// A document laid out as the editor lays it out (contents changes need a layout).
struct PlainDocument : QTextDocument {
    PlainDocument() { setDocumentLayout(new QPlainTextDocumentLayout(this)); }
};

bool hasAnyFormat(const QTextDocument &doc)
{
    for (QTextBlock b = doc.begin(); b.isValid(); b = b.next()) {
        if (!b.layout()->formats().isEmpty())
            return true;
    }
    return false;
}

// Monospacing as a reader sees it: a narrow and a wide letter take the same room. Some
// monospaced fonts (Noto Sans Mono) do not set the flag that QFontInfo::fixedPitch reads.
bool hasEqualAdvances(const QFont &font)
{
    const QFontMetricsF metrics(font);
    return qFuzzyCompare(metrics.horizontalAdvance(u'i'), metrics.horizontalAdvance(u'M'));
}

} // namespace

class MarkdownStylerTest : public QObject {
    Q_OBJECT

private slots:
    void stylesAtTheSpansRanges_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("position");
        QTest::addColumn<double>("pixels"); // 0: no format at all
        QTest::addColumn<int>("weight");
        QTest::addColumn<bool>("italic");
        QTest::addColumn<bool>("monospaced");
        QTest::addColumn<QString>("colour"); // "", secondary, tertiary, link
        QTest::addColumn<bool>("struck");

        QTest::newRow("plain text") << "plain words" << 3 << 0.0 << 400 << false << false << "" << false;
        QTest::newRow("level-1 heading") << "# Title" << 2 << 26.0 << 600 << false << false << "" << false;
        QTest::newRow("level-1 heading's marker") << "# Title" << 0 << 26.0 << 600 << false << false << "tertiary"
                                                  << false;
        QTest::newRow("level-2 heading") << "## Title" << 4 << 22.0 << 600 << false << false << "" << false;
        QTest::newRow("level-4 heading") << "#### Four" << 5 << 17.0 << 600 << false << false << "" << false;
        QTest::newRow("strong in emphasis") << "*a **b** c*" << 5 << 17.0 << 700 << true << false << "" << false;
        QTest::newRow("strong in a heading") << "# a **b**" << 6 << 26.0 << 700 << false << false << "" << false;
        QTest::newRow("inline code in a heading") << "# `x`" << 3 << 15.5 << 400 << false << true << "" << false;
        QTest::newRow("block quote") << "> quote [l](u)" << 3 << 17.0 << 400 << true << false << "secondary" << false;
        QTest::newRow("link in a block quote") << "> quote [l](u)" << 9 << 17.0 << 400 << true << false << "link"
                                               << false;
        QTest::newRow("strikethrough") << "~~gone~~" << 3 << 17.0 << 400 << false << false << "secondary" << true;
        QTest::newRow("code block") << "```\ncode\n```" << 5 << 15.5 << 400 << false << true << "" << false;
        QTest::newRow("after a surrogate pair") << "😀 **b**" << 5 << 17.0 << 700 << false << false << "" << false;
        QTest::newRow("in a later block") << "a\n\n**b**" << 5 << 17.0 << 700 << false << false << "" << false;
    }
    void stylesAtTheSpansRanges()
    {
        QFETCH(QString, text);
        QFETCH(int, position);
        QFETCH(double, pixels);
        QFETCH(int, weight);
        QFETCH(bool, italic);
        QFETCH(bool, monospaced);
        QFETCH(QString, colour);
        QFETCH(bool, struck);

        PlainDocument doc;
        MarkdownStyler styler(&doc);
        doc.setPlainText(text);
        const QTextCharFormat f = formatAt(doc, position);
        if (pixels == 0) {
            QVERIFY(f.properties().isEmpty());
            return;
        }
        QCOMPARE(ScreenStyle::pixelSize(f.font()), pixels);
        QCOMPARE(f.fontWeight(), weight);
        QCOMPARE(f.fontItalic(), italic);
        QCOMPARE(f.fontStrikeOut(), struck);
        QCOMPARE(f.background().style() != Qt::NoBrush, monospaced && text.contains(u'`') && !text.startsWith("```"));
        QCOMPARE(hasEqualAdvances(f.font()), monospaced);
        const QColor textColour = QApplication::palette().color(QPalette::Text);
        if (colour.isEmpty())
            QVERIFY(!f.hasProperty(QTextFormat::ForegroundBrush));
        else if (colour == "link")
            QCOMPARE(f.foreground().color(), QApplication::palette().color(QPalette::Link));
        else {
            QCOMPARE(f.foreground().color().rgb(), textColour.rgb());
            QCOMPARE(f.foreground().color().alphaF() < 0.3f, colour == "tertiary");
        }
    }

    void formatsCoverWholeUnitRanges()
    {
        // "**b**": marker, letter, marker as three runs in UTF-16 units.
        const QList<QTextLayout::FormatRange> f = MarkdownStyler::formats(QStringLiteral("😀 **b**"));
        QCOMPARE(f.size(), 3);
        QCOMPARE(std::pair(f[0].start, f[0].length), std::pair(3, 2));
        QCOMPARE(std::pair(f[1].start, f[1].length), std::pair(5, 1));
        QCOMPARE(std::pair(f[2].start, f[2].length), std::pair(6, 2));
    }

    void paragraphStyles_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("block");
        QTest::addColumn<double>("before");
        QTest::addColumn<double>("after");
        QTest::addColumn<double>("indent"); // of the first line
        QTest::addColumn<QString>("prefix"); // drawn before the wrapped lines' start

        QTest::newRow("plain paragraph") << "words" << 0 << 0.0 << 6.0 << 0.0 << "";
        QTest::newRow("level-1 heading") << "# Title" << 0 << 10.0 << 6.0 << 0.0 << "";
        QTest::newRow("level-2 heading") << "## Title" << 0 << 10.0 << 6.0 << 0.0 << "";
        QTest::newRow("level-4 heading") << "#### Four" << 0 << 6.0 << 6.0 << 0.0 << "";
        QTest::newRow("block quote") << "> quote" << 0 << 0.0 << 6.0 << 0.0 << "";
        QTest::newRow("list item") << "- item" << 0 << 0.0 << 2.0 << 0.0 << "- ";
        QTest::newRow("nested list item") << "- a\n  - b" << 1 << 0.0 << 2.0 << 14.0 << "  - ";
        QTest::newRow("ordered list item") << "10. item" << 0 << 0.0 << 2.0 << 0.0 << "10. ";
        QTest::newRow("paragraph after a heading") << "# Title\nwords" << 1 << 0.0 << 6.0 << 0.0 << "";
    }
    void paragraphStyles()
    {
        QFETCH(QString, text);
        QFETCH(int, block);
        QFETCH(double, before);
        QFETCH(double, after);
        QFETCH(double, indent);
        QFETCH(QString, prefix);

        PlainDocument doc;
        MarkdownStyler styler(&doc);
        doc.setPlainText(text);
        const std::optional<ParagraphStyle> style = EditorLayout::paragraphStyle(doc.findBlockByNumber(block));
        QVERIFY(style);
        QCOMPARE(style->lineHeightMultiple, 1.45);
        QCOMPARE(style->spacingBefore, before);
        QCOMPARE(style->spacingAfter, after);
        QCOMPARE(style->firstLineHeadIndent, indent);
        QCOMPARE(style->headIndent, indent + QFontMetricsF(WritingEditor::editorFont()).horizontalAdvance(prefix));
    }

    void removingTheMarkerRestoresTheBaseStyle()
    {
        PlainDocument doc;
        MarkdownStyler styler(&doc);
        QTextCursor cursor(&doc);
        cursor.insertText(QStringLiteral("# Title"));
        QCOMPARE(ScreenStyle::pixelSize(formatAt(doc, 3).font()), 26.0);
        QCOMPARE(EditorLayout::paragraphStyle(doc.begin())->spacingBefore, 10.0);
        cursor.setPosition(0);
        cursor.deleteChar();
        QVERIFY(!hasAnyFormat(doc));
        QCOMPARE(EditorLayout::paragraphStyle(doc.begin()), WritingEditor::editorParagraphStyle());
        // An emptied page keeps no paragraph style of its own.
        cursor.select(QTextCursor::Document);
        cursor.removeSelectedText();
        QVERIFY(!EditorLayout::paragraphStyle(doc.begin()));
    }

    void stylingLeavesTheHistoryAndModificationAlone()
    {
        PlainDocument doc;
        QTextCursor cursor(&doc);
        cursor.insertText(QStringLiteral("# Title"));
        cursor.insertBlock();
        cursor.insertText(QStringLiteral("*more*"));
        cursor.insertBlock();
        cursor.insertText(QStringLiteral("- item"));
        doc.setModified(false);
        const int undoSteps = doc.availableUndoSteps();
        const int revision = doc.revision();

        MarkdownStyler styler(&doc);
        QVERIFY(hasAnyFormat(doc));
        QCOMPARE(EditorLayout::paragraphStyle(doc.lastBlock())->spacingAfter, 2.0);
        QCOMPARE(doc.availableUndoSteps(), undoSteps);
        QCOMPARE(doc.revision(), revision);
        QVERIFY(!doc.isModified());
        QCOMPARE(doc.toPlainText(), QStringLiteral("# Title\n*more*\n- item"));
    }

    void noRestyleWhileComposing()
    {
        bool composing = true;
        PlainDocument doc;
        MarkdownStyler styler(&doc, [&] { return composing; });
        doc.setPlainText(QStringLiteral("**b**"));
        QVERIFY(!hasAnyFormat(doc));
        composing = false;
        styler.restyle();
        QCOMPARE(formatAt(doc, 2).fontWeight(), 700);
    }
};

QTEST_MAIN(MarkdownStylerTest)
#include "tst_markdownstyler.moc"
