#pragma once

#include "ScreenStyle.h"
#include "TwoLineLabel.h"

#include "journal/Instant.h"
#include "journal/LocalDate.h"
#include "sync/SyncStatus.h"
#include "writing/Scheduler.h"

#include <QColor>
#include <functional>
#include <map>
#include <memory>
#include <optional>

class SyncEngine;

// The one-line backup status, for the writing page's footer and the settings pane. It
// sets no font of its own, so it takes the host's. A failure cut at two lines keeps its
// whole sentence in the tooltip.
class BackupStatusText final : public TwoLineLabel {
    Q_OBJECT

public:
    enum class Tone { host, warning, failure };

    // What the line shows for one state of the engine.
    struct Line {
        QString text;
        Tone tone = Tone::host;
        QString toolTip;
        bool isRelative = false; // the text holds a time relative to now

        Line() = default;
        Line(QString text, Tone tone = Tone::host, QString toolTip = {}, bool isRelative = false)
            : text(std::move(text)), tone(tone), toolTip(std::move(toolTip)), isRelative(isRelative)
        {
        }

        friend bool operator==(const Line &, const Line &) = default;
    };

    // The wall clock and the scheduler of the 30-second redraw; the system's by default.
    struct Clock {
        std::function<Instant()> now;
        std::shared_ptr<Scheduler> scheduler;
        static Clock system();
    };

    explicit BackupStatusText(SyncEngine &sync, QWidget *parent = nullptr, Clock clock = Clock::system());
    ~BackupStatusText() override;

    static Line line(const SyncStatus &status, const std::map<LocalDate, QString> &blockedDays, qint64 pendingUploads,
                     const std::optional<Instant> &lastSyncedAt, Instant now);
    // How long ago (or ahead) `then` is, in words with full unit names; "yesterday",
    // "last week" and the like where a named form exists.
    static QString relativeTime(Instant then, Instant now);
    // The "now" a relative time is told at: the last 30-second beat counted from the pass,
    // so that every line about one pass (the footer's, Settings') says the same, whenever
    // it was built, and all change together.
    static Instant beatBefore(const std::optional<Instant> &lastSyncedAt, Instant now);

    // A failure wraps, but asks for the width of one line: a host with room shows it on one,
    // one without narrows it down to where it wraps.
    QSize sizeHint() const override;

    // For a host that gives the line a width of its own and room below (a form's row): a
    // failure wraps to that width over as many lines as it takes.
    void wrapToHostWidth();

    static QColor warningColor() { return ScreenStyle::warningColor(); }
    static QColor failureColor() { return ScreenStyle::failureColor(); }

    Tone tone() const { return m_tone; }

private:
    void redraw();

    SyncEngine &m_sync;
    Clock m_clock;
    ScheduledJob m_refresh;
    Tone m_tone = Tone::host;
    bool m_wrapsToHostWidth = false;
};
