#include "BackupStatusText.h"
#include "ScreenReader.h"
#include "ScreenStyle.h"

#include "sync/SyncEngine.h"

#include <QFontMetricsF>
#include <QStringList>
#include <algorithm>
#include <cmath>

namespace {

constexpr double refreshSeconds = 30;

QString unitPhrase(qint64 n, const char *unit)
{
    const QString name = QString::fromLatin1(unit);
    return n == 1 ? QStringLiteral("1 %1").arg(name) : QStringLiteral("%1 %2s").arg(n).arg(name);
}

} // namespace

BackupStatusText::Clock BackupStatusText::Clock::system()
{
    return {[] { return Instant::now(); }, std::make_shared<BootClockScheduler>()};
}

BackupStatusText::BackupStatusText(SyncEngine &sync, QWidget *parent, Clock clock)
    : TwoLineLabel(parent), m_sync(sync), m_clock(std::move(clock))
{
    setObjectName(QStringLiteral("backupStatusText"));
    setTextFormat(Qt::PlainText);
    // A problem is heard when it shows, wherever the focus is.
    ScreenReader::makeAlert(this);
    setAlignment(Qt::AlignLeading | Qt::AlignTop);
    for (auto signal : {&SyncEngine::statusChanged, &SyncEngine::pendingUploadsChanged, &SyncEngine::lastSyncedAtChanged,
                        &SyncEngine::blockedDaysChanged})
        connect(&m_sync, signal, this, &BackupStatusText::redraw);
    redraw();
}

BackupStatusText::~BackupStatusText() = default;

BackupStatusText::Line BackupStatusText::line(const SyncStatus &status, const std::map<LocalDate, QString> &blockedDays,
                                              qint64 pendingUploads, const std::optional<Instant> &lastSyncedAt,
                                              Instant now)
{
    switch (status.statusCase()) {
    case SyncStatus::Case::off:
        return {tr("Off")};
    case SyncStatus::Case::needsSignIn:
        return {tr("Signed out — sign in to resume"), Tone::warning};
    case SyncStatus::Case::needsUnlock:
        return {tr("Locked — sign in and unlock to resume"), Tone::warning};
    case SyncStatus::Case::syncing:
        return {tr("Backing up…")};
    case SyncStatus::Case::offline:
        // A pass that could not reach the backup server, or was told to wait: the network
        // itself may be up.
        return {tr("Backup server unavailable — will retry"), Tone::warning};
    case SyncStatus::Case::failed:
        return {tr("Problem: ") + status.message(), Tone::failure};
    case SyncStatus::Case::idle:
        break;
    }
    if (!blockedDays.empty()) {
        const auto n = qint64(blockedDays.size());
        QStringList reasons;
        for (const auto &[day, reason] : blockedDays)
            reasons << reason;
        // Plain code-unit order, as the reasons are shown for reading, not by day.
        std::sort(reasons.begin(), reasons.end());
        const QString text = n == 1 ? tr("1 day can't be backed up") : QString::number(n) + tr(" days can't be backed up");
        return {text, Tone::warning, reasons.join(u'\n')};
    }
    if (pendingUploads >= 1)
        return {QString::number(pendingUploads) + tr(" waiting to upload")};
    if (lastSyncedAt)
        return {tr("Backed up ") + relativeTime(*lastSyncedAt, now), Tone::host, {}, true};
    // No pass has finished since the start (or the set-up): nothing was checked yet, and a
    // pass is on its way, perhaps waiting on the keyring or the backup server.
    return {tr("Checking backup…")};
}

QString BackupStatusText::relativeTime(Instant then, Instant now)
{
    const double difference = now.secondsSince(then);
    const double seconds = std::abs(difference);
    const bool past = difference >= 0;
    if (seconds < 1)
        return tr("now");

    struct Unit {
        const char *name;
        double seconds;
        const char *last;
        const char *next;
    };
    static const Unit units[] = {
        {"year", 365 * 86400.0, "last year", "next year"},
        {"month", 30 * 86400.0, "last month", "next month"},
        {"week", 7 * 86400.0, "last week", "next week"},
        {"day", 86400.0, "yesterday", "tomorrow"},
        {"hour", 3600.0, nullptr, nullptr},
        {"minute", 60.0, nullptr, nullptr},
        {"second", 1.0, nullptr, nullptr},
    };
    for (const Unit &unit : units) {
        const auto n = qint64(std::floor(seconds / unit.seconds));
        if (n < 1)
            continue;
        if (n == 1 && unit.last)
            return tr(past ? unit.last : unit.next);
        const QString amount = unitPhrase(n, unit.name);
        return past ? tr("%1 ago").arg(amount) : tr("in %1").arg(amount);
    }
    return tr("now");
}

QSize BackupStatusText::sizeHint() const
{
    QSize hint = TwoLineLabel::sizeHint();
    if (!wordWrap() || m_wrapsToHostWidth)
        return hint;
    const QMargins margins = contentsMargins();
    const int oneLine = int(std::ceil(QFontMetricsF(font()).horizontalAdvance(text()))) + 2 * margin() + margins.left()
        + margins.right() + 2;
    if (oneLine > hint.width()) {
        hint.setWidth(oneLine);
        hint.setHeight(heightForWidth(oneLine));
    }
    return hint;
}

void BackupStatusText::wrapToHostWidth()
{
    m_wrapsToHostWidth = true;
    setCappedAtTwoLines(false);
    redraw();
}

Instant BackupStatusText::beatBefore(const std::optional<Instant> &lastSyncedAt, Instant now)
{
    if (!lastSyncedAt)
        return now;
    const double since = now.secondsSince(*lastSyncedAt);
    // A clock set back shows what it reads.
    if (since < 0)
        return now;
    return lastSyncedAt->addingSeconds(std::floor(since / refreshSeconds) * refreshSeconds);
}

void BackupStatusText::redraw()
{
    const Instant now = m_clock.now();
    const std::optional<Instant> synced = m_sync.lastSyncedAt();
    const Instant beat = beatBefore(synced, now);
    const Line shown = line(m_sync.status(), m_sync.blockedDays(), m_sync.pendingUploads(), synced, beat);
    setText(shown.text);
    const bool capped = shown.tone == Tone::failure && !m_wrapsToHostWidth;
    setToolTip(capped && shown.toolTip.isEmpty() ? shown.text : shown.toolTip);

    m_tone = shown.tone;
    if (m_tone == Tone::host)
        ScreenStyle::useHostText(this);
    else
        ScreenStyle::setTextColor(this, m_tone == Tone::warning ? warningColor() : failureColor());
    // A problem that every pass meets again is said once, until a pass goes well (or backup
    // is off); a pass that is running decides nothing.
    if (m_tone != Tone::host)
        ScreenReader::announceProblem(this, shown.text);
    else if (m_sync.status().statusCase() != SyncStatus::Case::syncing)
        ScreenReader::announceProblem(this, QString());

    // A failure may take two lines, even in a one-line host.
    const bool failed = m_tone == Tone::failure;
    setWordWrap(failed);
    setMaximumHeight(failed && !m_wrapsToHostWidth ? fontMetrics().lineSpacing() * 2 : QWIDGETSIZE_MAX);

    // Only a relative time needs redrawing while nothing changes, at the pass's next beat.
    if (!shown.isRelative)
        m_refresh.cancel();
    else
        m_refresh = m_clock.scheduler->after(std::max(beat.addingSeconds(refreshSeconds).secondsSince(now), 0.0),
                                             [this] { redraw(); });
}
