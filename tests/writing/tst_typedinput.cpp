/*
 * Checks TypedInput::allowsNonKeyboardInsertion, which decides from an inserted text and the
 * number of units it replaces whether an insertion that did not come from key presses passes. It
 * also checks the exact wording of the blocked-paste and blocked-dictation messages. Each data row
 * names its case, and the result must match exactly.
 */
#include "writing/TypedInput.h"

#include <QTest>

// Which insertions that are not key presses may still pass.
class TypedInputTest : public QObject {
    Q_OBJECT

private slots:
    // The rows show that one letter, one grapheme or a lone line break passes when it replaces
    // nothing. Several letters pass only when they replace something, and never when they hold a
    // space, tab, line break or other separator. Empty text passes only as the deletion of a
    // range.
    void nonKeyboardInsertion_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qsizetype>("replaced");
        QTest::addColumn<bool>("allowed");
        QTest::newRow("one letter") << QStringLiteral("a") << qsizetype(0) << true;
        QTest::newRow("one emoji of several code points")
            << QString::fromUtf8("\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD") << qsizetype(0) << true;
        QTest::newRow("letter with combining mark") << QString::fromUtf8("e\xCC\x81") << qsizetype(0) << true;
        QTest::newRow("a line break alone") << QStringLiteral("\n") << qsizetype(0) << true;
        QTest::newRow("two letters replacing nothing") << QStringLiteral("ab") << qsizetype(0) << false;
        QTest::newRow("two letters replacing two") << QStringLiteral("ab") << qsizetype(2) << true;
        QTest::newRow("two words") << QStringLiteral("ab cd") << qsizetype(5) << false;
        QTest::newRow("word and line break") << QStringLiteral("ab\n") << qsizetype(3) << false;
        QTest::newRow("word and tab") << QStringLiteral("ab\t") << qsizetype(3) << false;
        QTest::newRow("word and no-break space") << QString::fromUtf8("ab\xC2\xA0") << qsizetype(3) << false;
        QTest::newRow("word and line separator") << QString::fromUtf8("ab\xE2\x80\xA8") << qsizetype(3) << false;
        QTest::newRow("word and next line") << QString::fromUtf8("ab\xC2\x85") << qsizetype(3) << false;
        QTest::newRow("empty replacing a range") << QString() << qsizetype(4) << true;
        QTest::newRow("empty replacing nothing") << QString() << qsizetype(0) << false;
        // The length cap lies between 32 and 33. 33 characters fail even though they replace 40
        // units, and 32 emoji pass just as 32 letters do.
        QTest::newRow("32 characters") << QString(32, u'x') << qsizetype(1) << true;
        QTest::newRow("33 characters") << QString(33, u'x') << qsizetype(40) << false;
        QTest::newRow("32 emoji") << QString::fromUtf8("\xF0\x9F\x98\x80").repeated(32) << qsizetype(1) << true;
    }
    void nonKeyboardInsertion()
    {
        QFETCH(QString, text);
        QFETCH(qsizetype, replaced);
        QFETCH(bool, allowed);
        QCOMPARE(TypedInput::allowsNonKeyboardInsertion(text, replaced), allowed);
    }

    // The paste message is also what the coordinator test expects as its notice, so both places
    // must keep the same text.
    void messages()
    {
        QCOMPARE(TypedInput::message(TypedInput::Blocked::paste),
                 QStringLiteral("Paste is turned off. Every word here is typed."));
        QCOMPARE(TypedInput::message(TypedInput::Blocked::dictation),
                 QStringLiteral("Dictation is turned off. Every word here is typed."));
    }
};

// The tests run under a QCoreApplication. The .moc include provides the meta-object code for the
// class declared in this .cpp file.
QTEST_GUILESS_MAIN(TypedInputTest)
#include "tst_typedinput.moc"
