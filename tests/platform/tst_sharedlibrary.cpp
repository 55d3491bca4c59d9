/*
 * Checks that SharedLibrary::open either fills every requested function pointer or leaves all of
 * them null, and that it returns which one happened, using the system zlib. The rows vary whether
 * the library exists and whether the second function exists.
 */
#include "platform/SharedLibrary.h"

#include <QTest>

// A library opened on first use: all its functions, or none.
class TestSharedLibrary : public QObject {
    Q_OBJECT

private slots:
    void fillsEveryFunctionOrNone_data()
    {
        QTest::addColumn<QByteArray>("fileName");
        QTest::addColumn<QByteArray>("secondFunction");
        QTest::addColumn<bool>("opened");
        QTest::newRow("all there") << QByteArray("libz.so.1") << QByteArray("crc32") << true;
        // zlibVersion resolves here, but the missing second function must still leave its pointer
        // null.
        QTest::newRow("a function missing") << QByteArray("libz.so.1") << QByteArray("tamsel_no_such_function") << false;
        QTest::newRow("no such library") << QByteArray("libtamsel-no-such.so.1") << QByteArray("crc32") << false;
    }
    void fillsEveryFunctionOrNone()
    {
        QFETCH(QByteArray, fileName);
        QFETCH(QByteArray, secondFunction);
        QFETCH(bool, opened);
        // zlib, which every system has.
        const char *(*version)() = nullptr;
        void (*second)() = nullptr;
        // SharedLibrary::function pairs a symbol name with the pointer it fills.
        QCOMPARE(SharedLibrary::open(fileName.constData(), {SharedLibrary::function("zlibVersion", version),
                                                            SharedLibrary::function(secondFunction.constData(), second)}),
                 opened);
        QCOMPARE(version != nullptr, opened);
        QCOMPARE(second != nullptr, opened);
        // The returned version text should begin with "1.".
        if (opened)
            QVERIFY(QByteArray(version()).startsWith("1."));
    }
};

QTEST_GUILESS_MAIN(TestSharedLibrary)
#include "tst_sharedlibrary.moc"
