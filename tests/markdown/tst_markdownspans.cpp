/*
 * Checks MarkdownSpans::spans against expected span lists written as short strings. described()
 * turns each span into "kind(payload) location+length", and every test compares the whole list, so
 * the order of the spans matters as much as their content. mixedText puts every kind into one
 * document. The cases rows are small inputs, many of them about how a paragraph's later lines map
 * back to offsets in the text. hostileText checks only that every range lies inside the text for
 * inputs that stress nesting depth and odd characters. Ranges are UTF-16 offsets into the QString.
 */
#include "markdown/MarkdownSpans.h"

#include <QTest>

namespace {

// "kind(payload) location+length", compact enough to read a whole result at a glance.
QStringList described(const std::vector<MarkdownSpan> &spans)
{
    // Labels are looked up by int(s.type), so this order has to follow the order of
    // MarkdownSpan::Type's enumerators, and the enum can have no more than these eleven values.
    static const char *names[] = {"heading", "listItem", "strong", "emphasis", "strikethrough", "inlineCode",
                                  "codeBlock", "blockQuote", "link", "thematicBreak", "syntax"};
    QStringList result;
    for (const MarkdownSpan &s : spans) {
        QString kind = QLatin1String(names[int(s.type)]);
        // Only headings carry a level and only list items carry a depth and marker length; every
        // other kind prints its name alone. A "- b" nested under "- a" prints as listItem(1,2):
        // depth 1, with "- " as a two-unit marker.
        if (s.type == MarkdownSpan::Type::heading)
            kind += QStringLiteral("(%1)").arg(s.level);
        else if (s.type == MarkdownSpan::Type::listItem)
            kind += QStringLiteral("(%1,%2)").arg(s.depth).arg(s.markerLength);
        // Example: the bold word on the first line of mixedText prints as "strong 5+8", which
        // starts at offset 5 and is 8 units long.
        result << QStringLiteral("%1 %2+%3").arg(kind).arg(s.range.location).arg(s.range.length);
    }
    return result;
}

} // namespace

class MarkdownSpansTest : public QObject {
    Q_OBJECT

private slots:
    // Every kind, with non-ASCII characters (an emoji outside the BMP among them) before
    // the constructs on their lines: ranges are UTF-16 offsets.
    void mixedText()
    {
        // Each trailing number is the UTF-16 offset at which that line starts. The first line
        // shows the counting: "#" and the space take 0–1, the emoji is a surrogate pair at 2–3,
        // the space is 4, "**bold**" is 5–12, " title" ends at 18 and the newline is 19, so the
        // next line starts at 20.
        const QString text = QStringLiteral(
            "# 😀 **bold** title\n"                        // 0
            "é *em* ~~strike~~ `` a`b `` [link](http://x/y)\n" // 20
            "\n"
            "Ünder\n"                                        // 68
            "=====\n"                                        // 74
            "\n"
            "- ä item\n"                                     // 81
            "  - nested ö\n"                                 // 90
            "- [x] done ✓\n"                                 // 103
            "-\n"                                            // 116
            "\n"
            "> quote ü\n"                                    // 119
            "> > deeper\n"                                   // 129
            "\n"
            "```swift\n"                                     // 141
            "let π = 3\n"                                    // 150
            "```\n"                                          // 160
            "\n"
            "    indented\n"                                 // 165
            "\n"
            "| é | b |\n"                                    // 179
            "|---|---|\n"                                    // 189
            "| `x` | **y** |\n"                              // 199
            "\n"
            "***\n");                                        // 216
        // The groups are blocks, then inlines, then syntax marks, in the order spans() returns
        // them. An underlined heading's mark begins at the newline before its underline: "Ünder"
        // spans 68–72, so "syntax 73+6" covers the newline and the five "=". Indented code (169+8)
        // leaves out its four spaces and has no mark. The table gives only the spans of its cells'
        // inlines.
        const QStringList expected{
            // blocks
            "heading(1) 0+19", "heading(1) 68+11", "listItem(0,2) 81+21", "listItem(1,2) 92+10",
            "listItem(0,6) 103+12", "listItem(0,1) 116+1", "blockQuote 119+20", "blockQuote 131+8", "codeBlock 141+22",
            "codeBlock 169+8", "thematicBreak 216+3",
            // inlines
            "strong 5+8", "emphasis 22+4", "strikethrough 27+10", "inlineCode 38+9", "link 48+18", "inlineCode 201+3",
            "strong 207+5",
            // syntax
            "syntax 0+2", "syntax 5+2", "syntax 11+2", "syntax 22+1", "syntax 25+1", "syntax 27+2", "syntax 35+2",
            "syntax 38+3", "syntax 44+3", "syntax 48+1", "syntax 53+13", "syntax 73+6", "syntax 81+2", "syntax 92+2",
            "syntax 103+6", "syntax 116+1", "syntax 119+2", "syntax 129+4", "syntax 131+2", "syntax 141+8",
            "syntax 160+3", "syntax 201+1", "syntax 203+1", "syntax 207+2", "syntax 210+2", "syntax 216+3"};
        // The whole list is compared, so a missing span, an extra span or spans in another order
        // all fail.
        QCOMPARE(described(MarkdownSpans::spans(text)), expected);
    }

    void cases_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("spans");
        // Empty text and text made only of blank lines give no spans at all.
        QTest::newRow("empty") << QString() << QStringList();
        QTest::newRow("blank lines") << QStringLiteral("\n\n  \n") << QStringList();
        QTest::newRow("heading of a strong letter")
            << QStringLiteral("# **a**")
            << QStringList{"heading(1) 0+7", "strong 2+5", "syntax 0+2", "syntax 2+2", "syntax 5+2"};
        // A lone "#" with nothing after it still counts as a level-1 heading.
        QTest::newRow("lone hash") << QStringLiteral("#") << QStringList{"heading(1) 0+1", "syntax 0+1"};
        // The paragraph "next" has no marks, so it adds nothing; "syntax 5+6" is the newline plus
        // "-----".
        QTest::newRow("underlined heading") << QStringLiteral("Title\n-----\n\nnext")
                                            << QStringList{"heading(2) 0+11", "syntax 5+6"};
        // A single backtick inside a double-backtick span does not close the span, so the span
        // runs to the second "``" at offset 5.
        QTest::newRow("double backticks") << QStringLiteral("``a`b``")
                                          << QStringList{"inlineCode 0+7", "syntax 0+2", "syntax 5+2"};
        // The padding spaces count as part of the marks: "` " is 0+2 and " `" is 3+2.
        QTest::newRow("padded code") << QStringLiteral("` b `") << QStringList{"inlineCode 0+5", "syntax 0+2", "syntax 3+2"};
        // An unclosed fence runs to the end of the text: 3 + 1 + 4 + 1 + 4 = 13 units, with no
        // closing mark.
        QTest::newRow("unclosed fence") << QStringLiteral("```\ncode\nmore")
                                        << QStringList{"codeBlock 0+13", "syntax 0+3"};
        QTest::newRow("one-line fence") << QStringLiteral("~~~") << QStringList{"codeBlock 0+3", "syntax 0+3"};
        // The block starts after the four-space indent, and indented code has no syntax mark.
        QTest::newRow("indented code") << QStringLiteral("    code") << QStringList{"codeBlock 4+4"};
        QTest::newRow("nested list") << QStringLiteral("- a\n  - b")
                                     << QStringList{"listItem(0,2) 0+9", "listItem(1,2) 6+3", "syntax 0+2", "syntax 6+2"};
        // An ordered marker with no content still makes an item, with "1." as a two-unit marker.
        QTest::newRow("empty item") << QStringLiteral("1.") << QStringList{"listItem(0,2) 0+2", "syntax 0+2"};
        QTest::newRow("ASCII before bold") << QStringLiteral("a **b**")
                                           << QStringList{"strong 2+5", "syntax 2+2", "syntax 5+2"};
        // The emoji takes two UTF-16 units, so the span starts at 3 here and at 2 in the ASCII row
        // above.
        QTest::newRow("emoji before bold") << QStringLiteral("😀 **b**")
                                           << QStringList{"strong 3+5", "syntax 3+2", "syntax 6+2"};
        // Spaced dashes form a thematic break, not a nested list.
        QTest::newRow("thematic break") << QStringLiteral("- - -") << QStringList{"thematicBreak 0+5", "syntax 0+5"};
        // An image gives no span, since no kind exists for it.
        QTest::newRow("image only") << QStringLiteral("![alt](x.png)") << QStringList();
        // The parser counts columns of a paragraph's later lines without their leading
        // white space and container markers.
        QTest::newRow("indented continuation")
            << QStringLiteral("para\n  **b** c") << QStringList{"strong 7+5", "syntax 7+2", "syntax 10+2"};
        // The indentation of the first line does not shift a later line: the newline is at 6, so
        // "**" is at 7.
        QTest::newRow("indented first line") << QStringLiteral("  para\n**b**")
                                             << QStringList{"strong 7+5", "syntax 7+2", "syntax 10+2"};
        // A tab adds one UTF-16 unit and is not expanded to columns, so "**" lands at 6.
        QTest::newRow("tab on a later line") << QStringLiteral("para\n\t**b**")
                                             << QStringList{"strong 6+5", "syntax 6+2", "syntax 9+2"};
        // The second line starts at 4 and its four spaces put "**" at 8; the item's range runs to
        // the end of the text (0+13).
        QTest::newRow("deeper later line in a list item")
            << QStringLiteral("- a\n    **b**")
            << QStringList{"listItem(0,2) 0+13", "strong 8+5", "syntax 0+2", "syntax 8+2", "syntax 11+2"};
        // A ">" with no following space gives a one-unit mark at 7, and the bold starts right
        // after it at 8.
        QTest::newRow("quote marker without space")
            << QStringLiteral("> para\n>**b**")
            << QStringList{"blockQuote 0+13", "strong 8+5", "syntax 0+2", "syntax 7+1", "syntax 8+2", "syntax 11+2"};
        // The syntax here is not in offset order: the underline's two marks (5+3 and 11+4) come
        // before the emphasis marks at 8 and 10.
        QTest::newRow("underlined heading over indented lines")
            << QStringLiteral("Title\n  *x*\n---")
            << QStringList{"heading(2) 0+15", "emphasis 8+3", "syntax 5+3", "syntax 11+4", "syntax 8+1", "syntax 10+1"};
        // A lazy continuation line (less indented than its list item, or without the
        // quote's marker) keeps its leading white space in the parser's count.
        QTest::newRow("lazy line in a list item")
            << QStringLiteral("- a\n *b*")
            << QStringList{"listItem(0,2) 0+8", "emphasis 5+3", "syntax 0+2", "syntax 5+1", "syntax 7+1"};
        // "1. " is a three-unit marker; the line after it starts at 5 and its two spaces put the
        // backtick at 7.
        QTest::newRow("lazy line in a numbered item")
            << QStringLiteral("1. a\n  `c` d")
            << QStringList{"listItem(0,3) 0+12", "inlineCode 7+3", "syntax 0+3", "syntax 7+1", "syntax 9+1"};
        // The lazy line keeps its two spaces, so "**" is at 6 even though it has no ">" marker.
        QTest::newRow("lazy line in a quote")
            << QStringLiteral("> a\n  **b**")
            << QStringList{"blockQuote 0+11", "strong 6+5", "syntax 0+2", "syntax 6+2", "syntax 9+2"};
        // The code span crosses the newline into an indented line, and the emphasis after it still
        // lands at its true offset 10.
        QTest::newRow("code span over an indented line")
            << QStringLiteral("p `a\n  b` *c*")
            << QStringList{"inlineCode 2+7", "emphasis 10+3", "syntax 2+2", "syntax 7+2", "syntax 10+1", "syntax 12+1"};
    }
    void cases()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, spans);
        // Every row runs the same way, so a new row needs only its text and its expected list.
        QCOMPARE(described(MarkdownSpans::spans(text)), spans);
    }

    // Deep nesting and odd characters give spans inside the text, never a crash.
    void hostileText_data()
    {
        QTest::addColumn<QString>("text");
        // Five thousand ">" make quotes nested five thousand deep.
        QTest::newRow("deep quotes") << QString(5000, u'>') + QStringLiteral(" x");
        // Two thousand "- " markers make list items nested two thousand deep.
        QTest::newRow("deep lists") << QStringLiteral("- ").repeated(2000) + QStringLiteral("x");
        // Three thousand "[" are each closed by a "](y)", nesting links three thousand deep.
        QTest::newRow("deep links") << QString(3000, u'[') + QStringLiteral("x") + QStringLiteral("](y)").repeated(3000);
        // 0xd800 is a high surrogate with no low surrogate after it.
        QTest::newRow("lone surrogate") << QStringLiteral("**a") + QChar(0xd800) + QStringLiteral("b** `c`");
        // The explicit byte count makes the string run on past the embedded NUL, where a plain
        // C-string conversion would stop.
        QTest::newRow("NUL and CR") << QString::fromUtf8("# a\0b\r\n> *c*\r**d**", 17);
        QTest::newRow("multi-line code span") << QStringLiteral("x `a\nb` y &amp; <http://a.b> **é**");
    }
    // Only the bounds are checked here, not which spans come out.
    void hostileText()
    {
        QFETCH(QString, text);
        for (const MarkdownSpan &s : MarkdownSpans::spans(text)) {
            QVERIFY(s.range.location >= 0 && s.range.length >= 0);
            QVERIFY(s.range.end() <= text.size());
        }
    }
};

// QTEST_GUILESS_MAIN builds a QCoreApplication, so no GUI is needed to run these tests.
QTEST_GUILESS_MAIN(MarkdownSpansTest)
#include "tst_markdownspans.moc"
