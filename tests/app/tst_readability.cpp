#include "AppModel.h"
#include "CalendarView.h"
#include "Launch.h"
#include "MonthGrid.h"
#include "RootView.h"
#include "TamselApp.h"
#include "TimerDisplay.h"
#include "WritingEditor.h"
#include "journal/JournalStore.h"
#include "writing/WritingCoordinator.h"

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QToolButton>
#include <cmath>
#include <tuple>

namespace {

// The contrast asked of text, and of the Markdown marks, which stay fainter than the text.
constexpr qreal textContrast = 4.5;
constexpr qreal markContrast = 3.0;

// The contrast ratio of two opaque colours as the eye takes it, from 1 to 21.
qreal contrast(const QColor &a, const QColor &b)
{
    const auto luminance = [](const QColor &c) {
        const auto linear = [](qreal v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
    };
    const qreal la = luminance(a);
    const qreal lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// A KDE desktop's dark scheme as Qt's own KDE theme makes it from Breeze Dark: the
// placeholder colour stays at the light scheme's translucent black.
QPalette breezeDark()
{
    QPalette p(QColor(0x31, 0x36, 0x3b), QColor(0x23, 0x26, 0x29));
    const QColor text(0xef, 0xf0, 0xf1);
    p.setColor(QPalette::Window, QColor(0x23, 0x26, 0x29));
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, QColor(0x1b, 0x1e, 0x20));
    p.setColor(QPalette::AlternateBase, QColor(0x23, 0x26, 0x29));
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, QColor(0x31, 0x36, 0x3b));
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::Highlight, QColor(0x3d, 0xae, 0xe9));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::Link, QColor(0x1d, 0x99, 0xf3));
    p.setColor(QPalette::ToolTipBase, QColor(0x31, 0x36, 0x3b));
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::PlaceholderText, QColor(0, 0, 0, 0x80));
    return p;
}

// The kdeglobals of that scheme with a 20-point font, for Qt's KDE theme.
const char kdeglobals[] = R"([General]
font=Sans Serif,20,-1,5,50,0,0,0,0,0
ColorScheme=BreezeDark

[Colors:View]
BackgroundNormal=27,30,32
ForegroundNormal=239,240,241
ForegroundInactive=161,169,177
ForegroundLink=29,153,243

[Colors:Window]
BackgroundNormal=35,38,41
ForegroundNormal=239,240,241
ForegroundInactive=161,169,177
ForegroundLink=29,153,243

[Colors:Button]
BackgroundNormal=49,54,59
ForegroundNormal=239,240,241
ForegroundInactive=161,169,177

[Colors:Selection]
BackgroundNormal=61,174,233
ForegroundNormal=255,255,255

[Colors:Tooltip]
BackgroundNormal=49,54,59
ForegroundNormal=239,240,241
)";

const QString pageText = QStringLiteral("# A morning\n\n"
                                        "Plain words and a [link](https://example.org/road) here.\n\n"
                                        "> A quoted line\n");

// A rectangle of a widget in the window's grab, in the grab's device pixels.
QRect inImage(const QImage &image, QWidget *window, QWidget *widget, QRect rect = {})
{
    if (rect.isNull())
        rect = widget->rect();
    const qreal ratio = image.devicePixelRatio();
    const QPoint at = widget->mapTo(window, rect.topLeft());
    return QRect(QPointF(at * ratio).toPoint(), QSizeF(rect.size() * ratio).toSize()) & image.rect();
}

// The colour most of a rectangle shows.
QColor backgroundIn(const QImage &image, const QRect &rect)
{
    QHash<QRgb, int> counts;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x)
            ++counts[image.pixel(x, y)];
    QRgb most = 0;
    int count = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (it.value() > count)
            std::tie(most, count) = std::pair(it.key(), it.value());
    return QColor::fromRgb(most);
}

// The contrast of the text in a rectangle: its background is what most of it shows, the
// text's colour the pixel that stands furthest from that.
qreal textContrastIn(const QImage &image, const QRect &rect)
{
    const QColor background = backgroundIn(image, rect);
    qreal best = 1;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x)
            best = std::max(best, contrast(QColor::fromRgb(image.pixel(x, y)), background));
    return best;
}

// Rows of a rectangle with ink in them, from the first to the last, in device pixels.
int inkHeightIn(const QImage &image, const QRect &rect)
{
    const QColor background = backgroundIn(image, rect);
    int first = -1;
    int last = -1;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x)
            if (contrast(QColor::fromRgb(image.pixel(x, y)), background) > 1.5) {
                if (first < 0)
                    first = y;
                last = y;
                break;
            }
    return first < 0 ? 0 : last - first + 1;
}

QLabel *labelReading(QWidget *in, const QString &text)
{
    for (QLabel *label : in->findChildren<QLabel *>())
        if (label->text() == text)
            return label;
    return nullptr;
}

// The place of the characters [from, from + length) of one line of an editor, in the editor.
QRect charactersIn(WritingEditor *editor, int from, int length)
{
    QTextCursor cursor(editor->document());
    cursor.setPosition(from);
    const QRect start = editor->cursorRect(cursor);
    cursor.setPosition(from + length);
    const QRect end = editor->cursorRect(cursor);
    const QPoint offset = editor->viewport()->mapTo(editor, QPoint());
    return QRect(start.topLeft(), QPoint(end.left(), start.bottom())).translated(offset);
}

} // namespace

// Every text of the page, the calendar and Settings stands out from the background it is
// drawn on, in a light and a dark colour scheme, and grows with the application's font,
// measured in the windows' pixels.
class ReadabilityTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_data;
    QPalette m_palette;
    QFont m_font;
    QStringList m_failures;
    // One line per measured text, for the record: screen, text, contrast.
    QStringList m_readings;

    void useScheme(const QString &scheme)
    {
        QApplication::setPalette(scheme == "dark" ? breezeDark() : m_palette);
    }
    void usePoints(qreal points)
    {
        QFont font = m_font;
        font.setPointSizeF(points);
        QApplication::setFont(font);
    }

    void expect(bool holds, const QString &what)
    {
        if (!holds)
            m_failures << what;
    }

    // A text inside the rectangle of `widget` (or part of it) reaches `least` against its
    // background, and the widget has all the room its text asks for.
    void read(const QString &screen, const QString &what, QWidget *window, const QImage &image, QWidget *widget,
              qreal least = textContrast, QRect part = {})
    {
        if (!widget || !widget->isVisible()) {
            m_failures << screen + ": " + what + " is not shown";
            return;
        }
        expect(part.isNull() || widget->rect().contains(part), screen + ": " + what + " is out of sight");
        const qreal ratio = textContrastIn(image, inImage(image, window, widget, part));
        m_readings << QStringLiteral("%1 | %2 | %3:1").arg(screen, what).arg(ratio, 0, 'f', 1);
        expect(ratio >= least, QStringLiteral("%1: %2 at %3:1").arg(screen, what).arg(ratio, 0, 'f', 2));
        expect(widget->visibleRegion().boundingRect() == widget->rect(), screen + ": " + what + " is cut off");
        if (auto *label = qobject_cast<QLabel *>(widget)) {
            if (label->wordWrap())
                expect(label->height() >= label->heightForWidth(label->width()), screen + ": " + what + " lacks lines");
            else
                expect(label->width() >= label->sizeHint().width() && label->height() >= label->sizeHint().height(),
                       screen + ": " + what + " is squeezed");
        } else if (qobject_cast<QPushButton *>(widget)) {
            expect(widget->width() >= widget->sizeHint().width(), screen + ": " + what + " is squeezed");
        }
    }

    // The day's number, dot and minutes lie inside its cell, clear of its edges.
    void fits(const QString &screen, QWidget *window, const QImage &image, DayCell *cell)
    {
        const QRect box = inImage(image, window, cell);
        const QColor background = backgroundIn(image, box);
        const int ring = int(std::ceil(2 * image.devicePixelRatio()));
        int inner = 0;
        bool touches = false;
        for (int y = box.top(); y <= box.bottom(); ++y)
            for (int x = box.left(); x <= box.right(); ++x) {
                if (contrast(QColor::fromRgb(image.pixel(x, y)), background) < 1.2)
                    continue;
                const bool edge = x < box.left() + ring || x > box.right() - ring || y < box.top() + ring
                    || y > box.bottom() - ring;
                touches = touches || edge;
                inner += edge ? 0 : 1;
            }
        const QString day = QString::number(cell->day().day);
        expect(inner > 0, screen + ": day " + day + " shows nothing");
        expect(!touches, screen + ": day " + day + " touches its cell's edge");
        expect(cell->visibleRegion().boundingRect() == cell->rect(), screen + ": day " + day + " is cut off");
        if (!cell->minutesText().isEmpty()) {
            // The minutes line: the last of the rows with ink (number, dot, minutes).
            int top = box.bottom();
            while (top > box.top() && !inkHeightIn(image, QRect(box.left(), top, box.width(), 1)))
                --top;
            int bottom = top;
            while (top > box.top() && inkHeightIn(image, QRect(box.left(), top - 1, box.width(), 1)))
                --top;
            const qreal ratio = image.devicePixelRatio();
            const QRect line(0, int(top / ratio) - cell->mapTo(window, QPoint()).y(), cell->width(),
                             int(std::ceil((bottom - top + 1) / ratio)));
            read(screen, "minutes of day " + day, window, image, cell, textContrast, line & cell->rect());
        }
    }

    // Today's page, the calendar (this month and the last, with a day chosen) and Settings.
    void readAll(TamselApp &app, const QString &scheme)
    {
        QMainWindow *window = app.mainWindow();
        auto *root = qobject_cast<RootView *>(window->centralWidget());
        QVERIFY(root);
        WritingCoordinator &writing = app.launch().model()->writing();
        writing.textDidChange(pageText);
        QCoreApplication::sendPostedEvents();

        // The page, before writing and with the goal reached.
        auto *editor = root->findChild<WritingEditor *>();
        // The caret blinks: away from the measured lines, on the last, empty one.
        QTextCursor end(editor->document());
        end.movePosition(QTextCursor::End);
        editor->setTextCursor(end);
        editor->verticalScrollBar()->setValue(0);
        const QImage page = window->grab().toImage();
        const QString p = scheme + ", page";
        for (const char *name : {"dayTitle", "title", "timer", "wordCount", "saveState"})
            read(p, name, window, page, window->findChild<QWidget *>(name));
        auto *timer = window->findChild<TimerDisplay *>();
        read(p, "clock caption", window, page, timer->captionLabel());
        auto *picker = window->findChild<GoalPicker *>();
        read(p, "goal label", window, page, picker->findChild<QLabel *>());
        read(p, "chosen goal", window, page, picker->button(writing.goalSeconds() / 60));
        read(p, "other goal", window, page, picker->button(5));

        const auto at = [&](const QString &piece) { return int(pageText.indexOf(piece)); };
        const auto editorPart = [&](const QString &piece, int skip = 0) {
            return charactersIn(editor, at(piece) + skip, int(piece.size()) - skip);
        };
        const qreal text = textContrastIn(page, inImage(page, window, editor, editorPart("Plain words")));
        const qreal mark = textContrastIn(page, inImage(page, window, editor, editorPart("#")));
        const qreal address = textContrastIn(page, inImage(page, window, editor, editorPart("(https://example.org/road)")));
        read(p, "page text", window, page, editor, textContrast, editorPart("Plain words"));
        read(p, "heading mark", window, page, editor, markContrast, editorPart("#"));
        read(p, "link address", window, page, editor, markContrast, editorPart("(https://example.org/road)"));
        read(p, "link text", window, page, editor, textContrast, editorPart("link"));
        read(p, "quoted text", window, page, editor, textContrast, editorPart("A quoted line"));
        expect(mark < text && address < text, p + ": the marks are not fainter than the text");

        timer->setActiveSeconds(double(writing.goalSeconds()));
        for (int pass = 0; pass < 3; ++pass) // each nested layout takes the new text
            QCoreApplication::sendPostedEvents();
        const QImage reached = window->grab().toImage();
        read(p, "clock, goal reached", window, reached, timer->clockLabel());
        read(p, "caption, goal reached", window, reached, timer->captionLabel());

        // The calendar: this month (future days), then the last one (days with pages).
        root->toggleCalendar();
        auto *calendar = root->findChild<CalendarView *>();
        QVERIFY(calendar);
        QCoreApplication::sendPostedEvents();
        const LocalDate today = writing.writableDate();
        QImage month = window->grab().toImage();
        const QString c = scheme + ", calendar";
        if (DayCell *future = calendar->grid()->cell(today.addingDays(1))) {
            read(c, "future day", window, month, future);
            QTest::mouseClick(future, Qt::LeftButton);
            QCoreApplication::sendPostedEvents();
            month = window->grab().toImage();
            read(c, "\"Not written yet.\"", window, month, labelReading(calendar, "Not written yet."));
        }
        QTest::mouseClick(calendar->previousButton(), Qt::LeftButton);
        QCoreApplication::sendPostedEvents();
        const LocalDate last = today.firstOfMonth().addingMonths(-1);
        QTest::mouseClick(calendar->grid()->cell(last.addingDays(2)), Qt::LeftButton);
        QCoreApplication::sendPostedEvents();
        month = window->grab().toImage();
        read(c, "month title", window, month, calendar->findChild<QLabel *>("monthTitle"));
        const QList<QLabel *> labels = calendar->grid()->findChildren<QLabel *>();
        read(c, "weekday initial", window, month, labels.value(0));
        for (QLabel *label : calendar->findChildren<QLabel *>()) {
            if (label->text().startsWith("Goal reached") || label->text().startsWith("Wrote,")
                || label->text().startsWith("Opened,"))
                read(c, "legend \"" + label->text() + "\"", window, month, label);
        }
        read(c, "past day number", window, month, calendar->grid()->cell(last.addingDays(6)));
        for (const int day : {5, 9, 12, 28})
            fits(c, window, month, calendar->grid()->cell(last.addingDays(day - 1)));
        read(c, "reader title", window, month, calendar->findChild<QLabel *>("readerTitle"));
        read(c, "reader caption", window, month, calendar->findChild<QLabel *>("readerCaption"));
        root->toggleCalendar();

        // Settings.
        QWidget *settings = app.settingsWindow();
        settings->show();
        QVERIFY(QTest::qWaitForWindowExposed(settings));
        const QImage pane = settings->grab().toImage();
        const QString s = scheme + ", Settings";
        read(s, "backup text", settings, pane, settings->findChild<QLabel *>("setupText"));
        read(s, "privacy text", settings, pane, settings->findChild<QLabel *>("privacy"));
        read(s, "\"Set Up Backup…\"", settings, pane, settings->findChild<QPushButton *>("setUpBackup"));

        // The set-up sheet's first field, without the focus (its caret would blink there).
        QTest::mouseClick(settings->findChild<QPushButton *>("setUpBackup"), Qt::LeftButton);
        QLineEdit *field = nullptr;
        for (QLineEdit *candidate : settings->findChildren<QLineEdit *>())
            if (candidate->isVisible() && !candidate->placeholderText().isEmpty())
                field = candidate;
        if (!field) {
            m_failures << s + ": the set-up sheet shows no field";
        } else {
            QWidget *sheet = field->window();
            QVERIFY(QTest::qWaitForWindowExposed(sheet));
            field->clearFocus();
            const QImage shown = sheet->grab().toImage();
            const int frame = field->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, field) + 1;
            // Inside the field's frame.
            read(s, "placeholder \"" + field->placeholderText() + "\"", sheet, shown, field, textContrast,
                 field->rect().adjusted(frame, frame, -frame, -frame));
            sheet->close();
        }
        settings->close();
    }

    // Pages of last month: goal reached with 25 minutes, written for 3 minutes, opened empty.
    static void addLastMonth(JournalStore &store, const LocalDate &today)
    {
        const LocalDate first = today.firstOfMonth().addingMonths(-1);
        const Instant noon = Instant::fromUtc(first.year, first.month, 1, 12, 0);
        store.writer().write([&](Database &db) {
            for (const auto &[day, seconds, completed] : {std::tuple(3, 1530.0, true), std::tuple(5, 190.0, false),
                                                          std::tuple(9, 0.0, false), std::tuple(28, 5999.0, true)}) {
                Entry entry;
                entry.id = QUuid::createUuid();
                entry.entryDate = first.addingDays(day - 1);
                entry.timezoneId = QStringLiteral("UTC");
                entry.markdown = seconds > 0 ? QStringLiteral("Written.") : QString();
                entry.goalSeconds = 900;
                entry.completedAt = completed ? std::optional(noon) : std::nullopt;
                entry.updatedAt = entry.createdAt = noon;
                insertRecord(db, entry);
                if (seconds > 0) {
                    WritingSession session = WritingSession::make(entry.id, noon, 0);
                    session.endedAt = noon.addingSeconds(seconds);
                    session.openSeconds = session.activeSeconds = seconds;
                    insertRecord(db, session);
                }
            }
        });
    }

    // The application launched on a fresh journal with last month's pages, its window shown
    // the size of a 1600 by 900 screen (in device pixels), within its smallest size.
    static QMainWindow *launch(TamselApp &app)
    {
        AppModel *model = app.launch().model();
        if (!model)
            return nullptr;
        model->store().markOnboarded();
        addLastMonth(model->store(), model->writing().writableDate());
        QMainWindow *window = app.mainWindow();
        const qreal ratio = window->devicePixelRatioF();
        window->resize(std::max(int(1600 / ratio), TamselApp::minimumWidth),
                       std::max(int(900 / ratio), TamselApp::minimumHeight));
        window->show();
        return QTest::qWaitForWindowExposed(window) ? window : nullptr;
    }

    void finish()
    {
        qInfo().noquote() << "\n" + m_readings.join(u'\n');
        QVERIFY2(m_failures.isEmpty(), qPrintable(m_failures.join(u'\n')));
    }

private slots:
    void initTestCase()
    {
        m_palette = QApplication::palette();
        m_font = QApplication::font();
    }

    void init()
    {
        m_data = std::make_unique<QTemporaryDir>();
        QVERIFY(m_data->isValid());
        qputenv("XDG_DATA_HOME", m_data->path().toUtf8());
        m_failures.clear();
        m_readings.clear();
    }

    void cleanup()
    {
        if (qEnvironmentVariable("QT_QPA_PLATFORMTHEME") != "kde") {
            QApplication::setPalette(m_palette);
            QApplication::setFont(m_font);
        }
    }

    void textsAreReadable_data()
    {
        QTest::addColumn<QString>("scheme");
        QTest::addColumn<qreal>("points");
        QTest::addColumn<QString>("switchedTo"); // the scheme the desktop changes to while it runs
        QTest::newRow("light") << "light" << 10.0 << "";
        QTest::newRow("dark") << "dark" << 10.0 << "";
        QTest::newRow("light, 20 pt") << "light" << 20.0 << "";
        QTest::newRow("dark, 20 pt") << "dark" << 20.0 << "";
        QTest::newRow("light, then dark") << "light" << 10.0 << "dark";
        QTest::newRow("dark, then light") << "dark" << 10.0 << "light";
    }
    void textsAreReadable()
    {
        QFETCH(QString, scheme);
        QFETCH(qreal, points);
        QFETCH(QString, switchedTo);
        useScheme(scheme);
        usePoints(points);
        TamselApp app;
        QVERIFY(launch(app));
        if (!switchedTo.isEmpty()) {
            // The page and Settings are built once and follow the desktop.
            app.settingsWindow()->show();
            useScheme(switchedTo);
            scheme = switchedTo;
        }
        readAll(app, scheme + (points == 10 ? QString() : QStringLiteral(", %1 pt").arg(points)));
        finish();
    }

    // Type, margins and the calendar's cells grow with the font: twice the points, about twice
    // the height of each text (hinting rounds small letters up).
    void growsWithTheFont()
    {
        const auto heights = [&](qreal points) {
            usePoints(points);
            QTemporaryDir data;
            qputenv("XDG_DATA_HOME", data.path().toUtf8());
            TamselApp app;
            QMainWindow *window = launch(app);
            QList<int> result;
            if (!window)
                return result;
            app.launch().model()->writing().textDidChange(pageText);
            QCoreApplication::sendPostedEvents();
            const QImage page = window->grab().toImage();
            for (const char *name : {"dayTitle", "title", "timer", "wordCount"})
                result << inkHeightIn(page, inImage(page, window, window->findChild<QWidget *>(name)));
            auto *editor = window->findChild<WritingEditor *>();
            result << inkHeightIn(page, inImage(page, window, editor, charactersIn(editor, 10, 5)));
            auto *root = window->findChild<RootView *>();
            root->toggleCalendar();
            QCoreApplication::sendPostedEvents();
            const QImage month = window->grab().toImage();
            MonthGrid *grid = root->findChild<MonthGrid *>();
            result << inImage(month, window, grid->cells().constFirst()).height();
            result << inkHeightIn(month, inImage(month, window, root->findChild<QLabel *>("monthTitle")));
            return result;
        };
        const QList<int> normal = heights(10);
        const QList<int> large = heights(20);
        QCOMPARE(normal.size(), 7);
        QCOMPARE(large.size(), 7);
        const char *names[] = {"date line", "title", "clock", "word count", "page text", "day cell", "month title"};
        for (int i = 0; i < normal.size(); ++i)
            QVERIFY2(large[i] >= 1.6 * normal[i],
                     qPrintable(QStringLiteral("%1: %2 then %3").arg(names[i]).arg(normal[i]).arg(large[i])));
    }

    // The desktop's own route: Qt's KDE theme reading Breeze Dark and a 20-point font from
    // kdeglobals (the test's main writes it when run under that theme).
    void kdeDesktop()
    {
        if (qEnvironmentVariable("QT_QPA_PLATFORMTHEME") != "kde")
            QSKIP("runs under Qt's KDE theme only (tst_readability_kde)");
        QCOMPARE(QApplication::palette().color(QPalette::Window), QColor(0x23, 0x26, 0x29));
        QCOMPARE(QApplication::font().pointSizeF(), 20.0);
        TamselApp app;
        QVERIFY(launch(app));
        readAll(app, "KDE Breeze Dark, 20 pt");
        finish();
    }
};

int main(int argc, char **argv)
{
    // Qt's KDE theme reads the desktop's settings when the application starts.
    QTemporaryDir config;
    if (qEnvironmentVariable("QT_QPA_PLATFORMTHEME") == "kde") {
        QFile file(config.filePath(QStringLiteral("kdeglobals")));
        if (!file.open(QIODevice::WriteOnly) || file.write(kdeglobals) != qint64(sizeof kdeglobals - 1))
            return 1;
        file.close();
        qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
        qputenv("KDE_SESSION_VERSION", "5");
    }
    QApplication app(argc, argv);
    ReadabilityTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_readability.moc"
