/*
 * Tests how journal records map to SQLite rows, each test starting from a fresh in-memory
 * JournalStore made in init. It also covers Instant's database text and rounding, word counting,
 * canonical text equality and TextBuffer editing. Database work goes through write, which runs a
 * callable on the store's writer and returns its result. The randomised tests step fixed-seed
 * generators and check each fast path against a slow reference: a full recount, comparing
 * NFC-normalised strings, or the same edits made on a QString.
 */
#include "journal/JournalRecords.h"
#include "journal/JournalStore.h"
#include "journal/Text.h"

#include <QTest>
#include <SQLiteCpp/Exception.h>

// Row mapping of the journal records, through a real in-memory database.
class RecordsTest : public QObject {
    Q_OBJECT

    std::shared_ptr<JournalStore> store;

    // The id is written with upper-case hex and braces, and updatedAt carries a fraction of 250.9
    // ms, so the stored forms show normalisation and truncation. goalSeconds, completedAt and
    // archivedAt are left unset.
    Entry sampleEntry()
    {
        Entry e;
        e.id = QUuid::fromString(QStringLiteral("{6F9619FF-8B86-D011-B42D-00C04FC964FF}"));
        e.entryDate = {2026, 3, 1};
        e.timezoneId = QStringLiteral("Europe/Amsterdam");
        e.markdown = QStringLiteral("# Hello\n\nworld");
        e.updatedAt = Instant::fromUtc(2026, 3, 1, 9, 5, 7, 250'900'000);
        e.createdAt = Instant::fromUtc(2026, 3, 1, 9, 0, 0);
        return e;
    }

    // Forwards f to the store's writer and returns whatever it returns, so one lambda can both
    // assert and hand values back to the test.
    template <class F>
    auto write(F &&f)
    {
        return store->writer().write(std::forward<F>(f));
    }

private slots:
    // Runs before every test slot, so each test sees an empty store; acceptedStoredForms relies on
    // this to find exactly one row.
    void init() { store = JournalStore::inMemory(); }

    void entryColumnsAndForms()
    {
        const Entry e = sampleEntry();
        // The insert and the raw read are separate writes, so the raw read sees only what was
        // committed.
        write([&](Database &db) { insertRecord(db, e); });
        write([&](Database &db) {
            db.query(QStringLiteral("SELECT id, entry_date, goal_seconds, completed_at, archived_at, updated_at FROM entries"), {}, {},
                     [](const Row &row) {
                         // The id parsed from upper-case braced text is stored lower-case, without
                         // braces.
                         QCOMPARE(row.value<QString>("id"), QStringLiteral("6f9619ff-8b86-d011-b42d-00c04fc964ff"));
                         QCOMPARE(row.value<QString>("entry_date"), QStringLiteral("2026-03-01"));
                         QVERIFY(!row.optionalValue<qint64>("goal_seconds"));
                         QVERIFY(!row.optionalValue<QString>("completed_at"));
                         QVERIFY(!row.optionalValue<QString>("archived_at"));
                         // The fraction is cut, not rounded.
                         QCOMPARE(row.value<QString>("updated_at"), QStringLiteral("2026-03-01 09:05:07.250"));
                     });
        });
        // A value returned from the callable comes back out of write; fetchOne gives an optional
        // that is empty when no row has the id.
        const auto back = write([&](Database &db) { return fetchOne<Entry>(db, e.id); });
        QVERIFY(back);
        QCOMPARE(back->markdown, e.markdown);
        QVERIFY(!back->goalSeconds && !back->completedAt && !back->archivedAt);
        // The 250 900 000 ns fraction was stored as .250, so it reads back as exactly 250 000 000
        // ns.
        QCOMPARE(back->updatedAt, Instant::fromUtc(2026, 3, 1, 9, 5, 7, 250'000'000));
    }

    // isArchived depends only on whether archivedAt holds a value; resetting it on a copy clears
    // the flag.
    void isArchivedFollowsArchivedAt()
    {
        Entry e = sampleEntry();
        QVERIFY(!e.isArchived());
        e.archivedAt = Instant::fromUtc(2026, 3, 2, 4, 0);
        QVERIFY(e.isArchived());
        Entry copy = e;
        copy.archivedAt.reset();
        QVERIFY(!copy.isArchived());
    }

    // Each row gives raw SQL literals for the id, updated time and day columns. reads says whether
    // decoding must succeed or throw DecodingError.
    void acceptedStoredForms_data()
    {
        QTest::addColumn<QString>("idSql");
        QTest::addColumn<QString>("updatedSql");
        QTest::addColumn<QString>("dateSql");
        QTest::addColumn<bool>("reads");
        QTest::newRow("written forms") << "'6f9619ff-8b86-d011-b42d-00c04fc964ff'" << "'2026-03-01 09:05:07.250'" << "'2026-03-01'" << true;
        QTest::newRow("upper-case uuid") << "'6F9619FF-8B86-D011-B42D-00C04FC964FF'" << "'2026-03-01 09:05:07.250'" << "'2026-03-01'" << true;
        // The UUID stored as its 16 raw bytes is accepted as well as its text.
        QTest::newRow("uuid blob") << "x'6f9619ff8b86d011b42d00c04fc964ff'" << "'2026-03-01 09:05:07.250'" << "'2026-03-01'" << true;
        // 2026-03-01 00:00 UTC is 1772323200 s. Adding 9:05:07 (32707 s) gives 1772355907, and the
        // .25 becomes the expected 250 ms.
        QTest::newRow("instant as seconds") << "'6f9619ff-8b86-d011-b42d-00c04fc964ff'" << "1772355907.25" << "'2026-03-01'" << true;
        QTest::newRow("day as utf-8 blob") << "'6f9619ff-8b86-d011-b42d-00c04fc964ff'" << "'2026-03-01 09:05:07.250'" << "CAST('2026-03-01' AS BLOB)" << true;
        QTest::newRow("bad uuid") << "'not-a-uuid'" << "'2026-03-01 09:05:07.250'" << "'2026-03-01'" << false;
        QTest::newRow("bad instant") << "'6f9619ff-8b86-d011-b42d-00c04fc964ff'" << "'yesterday'" << "'2026-03-01'" << false;
        // Beyond what an instant holds: refused rather than wrapped around.
        QTest::newRow("instant text out of range") << "'6f9619ff-8b86-d011-b42d-00c04fc964ff'" << "'9999-12-31 23:59:59.999'" << "'2026-03-01'" << false;
        // 100 000 000 000 seconds lies far beyond the instant range, and is refused rather than
        // wrapped.
        QTest::newRow("instant seconds out of range") << "'6f9619ff-8b86-d011-b42d-00c04fc964ff'" << "100000000000" << "'2026-03-01'" << false;
        QTest::newRow("instant real out of range") << "'6f9619ff-8b86-d011-b42d-00c04fc964ff'" << "1e300" << "'2026-03-01'" << false;
        QTest::newRow("bad day") << "'6f9619ff-8b86-d011-b42d-00c04fc964ff'" << "'2026-03-01 09:05:07.250'" << "'2026-02-30'" << false;
        // An integer is refused for the day even though its digits match it.
        QTest::newRow("day as integer") << "'6f9619ff-8b86-d011-b42d-00c04fc964ff'" << "'2026-03-01 09:05:07.250'" << "20260301" << false;
        QTest::newRow("day blob not utf-8") << "'6f9619ff-8b86-d011-b42d-00c04fc964ff'" << "'2026-03-01 09:05:07.250'" << "x'ff00'" << false;
    }
    void acceptedStoredForms()
    {
        QFETCH(QString, idSql);
        QFETCH(QString, updatedSql);
        QFETCH(QString, dateSql);
        QFETCH(bool, reads);
        write([&](Database &db) {
            // The multi-argument arg fills %1, %2 and %3 in order. %3 appears twice, so both
            // trailing timestamp columns get the same literal.
            db.executeScript(QStringLiteral("INSERT INTO entries VALUES (%1, %2, 'UTC', '', NULL, 0, NULL, NULL, 0, %3, %3)")
                                 .arg(idSql, dateSql, updatedSql));
        });
        auto readAll = [&] { return write([](Database &db) { return db.fetchAll<Entry>(QStringLiteral("SELECT * FROM entries")); }); };
        if (!reads) {
            // A row that fails to decode makes the whole fetch throw rather than being skipped.
            QVERIFY_THROWS_EXCEPTION(DecodingError, readAll());
            return;
        }
        const auto rows = readAll();
        QCOMPARE(rows.size(), size_t(1));
        // Every accepted form, upper-case, blob or seconds, decodes to the same id, day and
        // instant.
        QCOMPARE(rows[0].id, QUuid::fromString(QStringLiteral("6f9619ff-8b86-d011-b42d-00c04fc964ff")));
        QCOMPARE(rows[0].entryDate, (LocalDate{2026, 3, 1}));
        QCOMPARE(rows[0].updatedAt, Instant::fromUtc(2026, 3, 1, 9, 5, 7, 250'000'000));
    }

    void nullInRequiredColumnFails()
    {
        // app_state.installation_id is NOT NULL in the table, so read a query that yields NULL for it.
        QVERIFY_THROWS_EXCEPTION(DecodingError, write([](Database &db) {
            // The NULL comes from the query itself, so decoding, not the table constraint, has to
            // refuse it.
            return db.fetchAll<AppState>(QStringLiteral("SELECT 1 AS id, NULL AS installation_id, 0 AS onboarded"));
        }));
        // A missing optional column reads as no value; a missing required one fails.
        const auto state = write([](Database &db) {
            return db.fetchAll<AppState>(QStringLiteral("SELECT 1 AS id, '6f9619ff-8b86-d011-b42d-00c04fc964ff' AS installation_id, 1 AS onboarded"));
        });
        QCOMPARE(state.size(), size_t(1));
        // last_writable_date is not selected at all, yet decoding gives an empty optional.
        QVERIFY(!state[0].lastWritableDate && state[0].onboarded);
        QVERIFY_THROWS_EXCEPTION(DecodingError, write([](Database &db) {
            // onboarded is required, so leaving it out of the selected columns throws.
            return db.fetchAll<AppState>(QStringLiteral("SELECT 1 AS id, '6f9619ff-8b86-d011-b42d-00c04fc964ff' AS installation_id"));
        }));
    }

    void booleansAsIntegers()
    {
        AppState s;
        s.installationId = QUuid::createUuid();
        s.onboarded = true;
        write([&](Database &db) { insertRecord(db, s); });
        // Booleans are stored as integers 1 and 0, and read back as bool through loadAppState.
        QCOMPARE(write([](Database &db) { return db.scalar<qint64>(QStringLiteral("SELECT onboarded FROM app_state")); }), 1);
        s.onboarded = false;
        write([&](Database &db) { updateRecord(db, s); });
        QCOMPARE(write([](Database &db) { return db.scalar<qint64>(QStringLiteral("SELECT onboarded FROM app_state")); }), 0);
        QCOMPARE(write([](Database &db) { return JournalStore::loadAppState(db).onboarded; }), false);
    }

    void updateOfMissingRowFails()
    {
        // updateRecord on an id with no row throws rather than inserting it.
        QVERIFY_THROWS_EXCEPTION(RecordNotFoundError, write([&](Database &db) { updateRecord(db, sampleEntry()); }));
    }

    void newSession()
    {
        const QUuid page = QUuid::createUuid();
        // A new session starts with its end words equal to its start words, revision 0, no end or
        // writer device, and a fresh non-null id.
        const WritingSession s = WritingSession::make(page, Instant::fromUtc(2026, 3, 1, 9, 0), 42);
        QCOMPARE(s.wordsAtStart, 42);
        QCOMPARE(s.wordsAtEnd, 42);
        QCOMPARE(s.revision, 0);
        QVERIFY(!s.writerDeviceId);
        QVERIFY(!s.endedAt);
        QCOMPARE(s.entryId, page);
        QVERIFY(!s.id.isNull());
    }

    void instantTextForms()
    {
        QCOMPARE(Instant::fromUtc(2026, 3, 1, 9, 5, 7, 250'900'000).databaseText(), QStringLiteral("2026-03-01 09:05:07.250"));
        // -1 ns is written as .999 of the previous second, so the fraction is floored toward
        // earlier time, not cut toward zero.
        QCOMPARE(Instant::fromNanosecondsSinceEpoch(-1).databaseText(), QStringLiteral("1969-12-31 23:59:59.999"));
        // Reading accepts fewer fraction digits or none, but rejects impossible days and a
        // trailing Z.
        QCOMPARE(Instant::fromDatabaseText(u"2026-03-01 09:05:07.25"), Instant::fromUtc(2026, 3, 1, 9, 5, 7, 250'000'000));
        QCOMPARE(Instant::fromDatabaseText(u"2026-03-01 09:05:07"), Instant::fromUtc(2026, 3, 1, 9, 5, 7));
        QVERIFY(!Instant::fromDatabaseText(u"2026-02-30 09:05:07.250"));
        QVERIFY(!Instant::fromDatabaseText(u"2026-03-01 09:05:07.250Z"));
        // Rounding to milliseconds goes half away from zero: 1.5 ms gives 2, -1.5 ms gives -2, and
        // 1.499999 ms gives 1.
        QCOMPARE(Instant::fromNanosecondsSinceEpoch(1'500'000).roundedMSecsSinceEpoch(), 2);
        QCOMPARE(Instant::fromNanosecondsSinceEpoch(-1'500'000).roundedMSecsSinceEpoch(), -2);
        QCOMPARE(Instant::fromNanosecondsSinceEpoch(1'499'999).roundedMSecsSinceEpoch(), 1);
    }

    void wordCount_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qint64>("words");
        QTest::newRow("empty") << "" << qint64(0);
        QTest::newRow("white space and punctuation") << "  \n\t.,;!? -- \n" << qint64(0);
        QTest::newRow("three") << "one two three" << qint64(3);
        // Markdown markers and punctuation are not words. "3.14" and "don't" in the rows below
        // each count as one word.
        QTest::newRow("markdown markers") << "# Title\n\n- *one*\n- **two**\n> three" << qint64(4);
        QTest::newRow("apostrophe inside a word") << "don't stop" << qint64(2);
        QTest::newRow("numbers") << "it was 1984, 3.14 too" << qint64(5);
        QTest::newRow("non-Latin") << QString::fromUtf8("Über straße café") << qint64(3);
    }
    void wordCount()
    {
        QFETCH(QString, text);
        QFETCH(qint64, words);
        QCOMPARE(WordCounter::count(text), words);
    }

    // The ASCII fast path and the general segmentation agree on every text.
    void asciiLinesCountLikeTheGeneralPath()
    {
        // The line break is last so that the long-line loop can leave it out by drawing from the
        // first size() - 1 characters.
        const QString alphabet = QStringLiteral("ab1_:.',; -!#\"\n"); // the line break last
        quint32 seed = 12345;
        auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
        for (int round = 0; round < 20000; ++round) {
            QString text;
            const int length = int(next() % 12);
            for (int i = 0; i < length; ++i)
                text += alphabet.at(int(next() % alphabet.size()));
            // A space and a no-break space (neither a word) send the same line down the general path.
            const qint64 fast = WordCounter::count(text);
            const qint64 general = WordCounter::count(text + QString::fromUtf8("  "));
            // On a mismatch, the message shows the text and both counts.
            QVERIFY2(fast == general, qPrintable(QStringLiteral("\"%1\": %2 vs %3").arg(text).arg(fast).arg(general)));
        }
        // One long line, so the fast path works through several blocks.
        QString line;
        // 150 000 units with no line break give one line long enough for the fast path to need
        // several blocks.
        for (int i = 0; i < 150'000; ++i)
            line += alphabet.at(int(next() % (alphabet.size() - 1))); // no line break
        // The appended space and no-break space add no word but force the general path.
        QCOMPARE(WordCounter::count(line), WordCounter::count(line + QString::fromUtf8(" \u00a0")));
    }

    // Recounting only the changed lines gives the full count after every kind of edit:
    // inside a word, across line breaks, next to marks that join digits or letters, and
    // in lines that need the general segmentation.
    void incrementalCountFollowsEveryEdit()
    {
        // The pieces include a carriage return, a lone combining acute and CJK text, so edits can
        // join marks to letters, split words and mix lines between the two paths.
        const QString pieces[] = {QStringLiteral("a"), QStringLiteral("1"), QStringLiteral(" "), QStringLiteral("\n"),
                                  QStringLiteral("\r"), QStringLiteral("."), QStringLiteral("'"), QStringLiteral("_"),
                                  QStringLiteral("word "), QString::fromUtf8("é"), QString::fromUtf8("日本"),
                                  QString(QChar(0x0301))};
        quint32 seed = 4242;
        auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
        // One counter sees each successive text, so each call recounts against the text it saw
        // before.
        WordCounter::Incremental counter;
        QString text;
        for (int step = 0; step < 5000; ++step) {
            // The position may equal the size, so edits at the very end are covered.
            const qsizetype at = text.isEmpty() ? 0 : qsizetype(next() % quint32(text.size() + 1));
            if (next() % 3 == 0 && !text.isEmpty()) {
                // One to four units are removed; QString::remove stops at the end of the text.
                text.remove(at, qsizetype(next() % 4) + 1);
            } else {
                QString insert;
                for (quint32 k = next() % 3 + 1; k > 0; --k)
                    insert += pieces[next() % std::size(pieces)];
                text.insert(at, insert);
            }
            // Keeping only the last half bounds the text at 200 units.
            if (text.size() > 200)
                text = text.sliced(text.size() / 2); // may cut a surrogate pair: the count must still agree
            QCOMPARE(counter.count(text), WordCounter::count(text));
        }
    }

    // The shortcut for texts that differ only in plain characters agrees with comparing
    // the normalised forms, also next to combining marks and Hangul, and also when the
    // caller tells what the texts share.
    void textEqualityAgreesWithNormalisedForms()
    {
        // Pairs such as é and e + U+0301, ç and c + U+0327, or the jamo U+1100 U+1161 and U+AC00
        // are equal under NFC while their units differ. The emoji adds a surrogate pair.
        const QString pieces[] = {QStringLiteral("e"), QStringLiteral("c"), QStringLiteral("x"), QStringLiteral(" "),
                                  QString(QChar(0x0301)), QString(QChar(0x0327)), QString(QChar(0x00e9)),
                                  QString(QChar(0x00e7)), QString(QChar(0x1100)), QString(QChar(0x1161)),
                                  QString(QChar(0xac00)), QString::fromUtf8("\U0001F600")};
        quint32 seed = 777;
        auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
        auto randomText = [&](int length) {
            QString text;
            for (int i = 0; i < length; ++i)
                text += pieces[next() % std::size(pieces)];
            return text;
        };
        for (int round = 0; round < 20000; ++round) {
            const QString shared = randomText(int(next() % 4));
            const QString tail = randomText(int(next() % 4));
            // a and b share a prefix and a suffix and differ only in a middle of zero to two
            // pieces, so many rounds are equal only after normalisation.
            const QString a = shared + randomText(int(next() % 3)) + tail;
            const QString b = shared + randomText(int(next() % 3)) + tail;
            const bool expected = a.normalized(QString::NormalizationForm_C) == b.normalized(QString::NormalizationForm_C);
            QVERIFY2(Text::equal(a, b) == expected, qPrintable(QStringLiteral("%1 | %2").arg(a, b)));
            // Told what the texts share, as an editor knows of its edit.
            QVERIFY2(Text::equal(a, b, shared.size(), tail.size()) == expected,
                     qPrintable(QStringLiteral("%1 | %2, sharing %3 and %4").arg(a, b).arg(shared.size()).arg(tail.size())));
            // Told only the edit, as a held text is.
            const qsizetype middle = b.size() - shared.size() - tail.size();
            // Replaces a's middle, of length a.size() - shared - tail, with b's middle, placed at
            // the shared prefix's end.
            QVERIFY2(Text::equalAfterEdit(TextBuffer(a), shared.size(), a.size() - shared.size() - tail.size(),
                                          QStringView(b).sliced(shared.size(), middle))
                         == expected,
                     qPrintable(QStringLiteral("%1 | %2, edited").arg(a, b)));
        }
    }

    // A text buffer edited anywhere, by edits small and large, holds what the same edits make
    // of a string: whole, in parts, unit by unit, in its line counts and in telling whether an
    // edit leaves the text equal, also after its whole text was made and shared.
    void textBufferFollowsEveryEdit()
    {
        // The last piece is a long sentence repeated three times, so single insertions are
        // sometimes large.
        const QString pieces[] = {QStringLiteral("a"), QStringLiteral("word "), QStringLiteral("\n"),
                                  QStringLiteral("."), QString::fromUtf8("é"), QString(QChar(0x0301)),
                                  QStringLiteral("a longer piece of text, more than the gap holds at first. ").repeated(3)};
        quint32 seed = 2024;
        auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
        QString text = QStringLiteral("one two\nthree four\n");
        TextBuffer buffer(text);
        QString shared, sharedWhenMade;
        for (int step = 0; step < 1500; ++step) {
            const qsizetype at = qsizetype(next() % quint32(text.size() + 1));
            // Only one step in three removes anything, and never past the end: min(next % 40, size
            // - at).
            const qsizetype removed = next() % 3 == 0 ? std::min<qsizetype>(next() % 40, text.size() - at) : 0;
            QString inserted;
            for (quint32 k = next() % 3; k > 0; --k)
                inserted += pieces[next() % std::size(pieces)];
            QString edited = text;
            edited.replace(at, removed, inserted);
            // The expected answer comes from the QString before and after the edit, while the
            // buffer is asked before it applies the edit.
            const bool expected = edited.normalized(QString::NormalizationForm_C) == text.normalized(QString::NormalizationForm_C);
            QCOMPARE(Text::equalAfterEdit(buffer, at, removed, inserted), expected);
            // The range to be removed is counted before the replace, and the inserted range after
            // it.
            QCOMPARE(WordCounter::countLines(buffer, at, at + removed), WordCounter::countLines(text, at, at + removed));
            buffer.replace(at, removed, inserted);
            text = edited;
            QCOMPARE(buffer.size(), text.size());
            QCOMPARE(WordCounter::countLines(buffer, at, at + inserted.size()),
                     WordCounter::countLines(text, at, at + inserted.size()));
            const qsizetype from = qsizetype(next() % quint32(text.size() + 1));
            const qsizetype length = qsizetype(next() % 50);
            // from may equal the size and length may run past the end; the buffer must clamp like
            // QString::mid.
            QCOMPARE(buffer.mid(from, length), text.mid(from, length));
            if (from < text.size())
                QCOMPARE(buffer.at(from), text.at(from));
            // Made whole and kept by another, as a save keeps it: later edits leave it alone.
            QCOMPARE(shared, sharedWhenMade);
            // Every 7th step takes a whole copy; the check above shows later buffer edits leave
            // that copy unchanged.
            if (step % 7 == 0) {
                shared = buffer.text();
                sharedWhenMade = text;
                QCOMPARE(shared, text);
                QVERIFY(buffer.holds(shared));
            }
            // Dropping 1500 units from both keeps the text near 2500 units.
            if (text.size() > 2500) {
                text.remove(0, 1500);
                buffer.replace(0, 1500, {});
            }
        }
        QCOMPARE(buffer.text(), text);
        // A buffer holds the very string it was made from until its first edit.
        TextBuffer fresh(text);
        QVERIFY(fresh.holds(text));
        // A deep copy with equal content is not held: holds tests for the same string, not equal
        // text.
        QVERIFY(!fresh.holds(QString(text.constData(), text.size())));
        fresh.replace(0, 0, u"x");
        QVERIFY(!fresh.holds(text));
        // Most of a long text taken out, and typed at again.
        TextBuffer page(QString(100'000, u'a'));
        page.replace(50'000, 1, u"b");
        page.replace(1'000, 98'000, {});
        page.replace(1'500, 0, u"cd");
        QCOMPARE(page.text(), QString(1'000, u'a') + QString(500, u'a') + QStringLiteral("cd") + QString(500, u'a'));
    }

    void canonicalTextEquality()
    {
        // Precomposed é equals e followed by a combining acute.
        QVERIFY(Text::equal(QString::fromUtf8("caf\u00e9"), QString::fromUtf8("cafe\u0301")));
        QVERIFY(!Text::equal(QStringLiteral("cafe"), QString::fromUtf8("caf\u00e9")));
    }
};

QTEST_GUILESS_MAIN(RecordsTest)
#include "tst_records.moc"
