/*
 * Runs one export as a job that deletes itself. start() shows a busy progress dialog, then reads
 * every day summary and writes the Markdown files on the export pool. The worker reports progress
 * through a QPromise, which a QFutureWatcher passes on to the dialog. When the worker adds its
 * single Outcome, the finished handler removes the dialog, then either emits succeeded or shows a
 * window-modal alert.
 */
#include "ExportJob.h"

#include "journal/JournalStore.h"
#include "versions/MarkdownExport.h"

#include <QFutureWatcher>
#include <QMessageBox>
#include <QProgressDialog>
#include <QThreadPool>
#include <QtConcurrent>

namespace {

// The export folder and how many days went into it, or the error that ended the export.
struct Outcome {
    QString folder;
    qsizetype days = 0;
    QString error;
};

} // namespace

ExportJob::ExportJob(QWidget *window) : QObject(window), m_window(window) {}

QThreadPool &ExportJob::pool()
{
    static QThreadPool workers;
    return workers;
}

ExportJob *ExportJob::start(std::shared_ptr<JournalStore> store, const QString &folder, const LocalDate &date,
                            QWidget *window)
{
    auto *job = new ExportJob(window);
    // A range of 0 to 0 shows a busy indicator until the first written file sets the real range.
    auto *progress = new QProgressDialog(tr("Writing the Markdown files…"), QString(), 0, 0, window);
    progress->setWindowTitle(tr("Export All Writing as Markdown"));
    progress->setWindowModality(Qt::WindowModal);
    progress->setMinimumDuration(0);
    // Without these two settings the dialog would hide or reset itself on reaching its maximum;
    // instead it stays until the finished handler removes it.
    progress->setAutoClose(false);
    progress->setAutoReset(false);
    progress->show();
    job->m_progress = progress;

    auto *watcher = new QFutureWatcher<Outcome>(job);
    connect(watcher, &QFutureWatcher<Outcome>::progressRangeChanged, progress, &QProgressDialog::setRange);
    connect(watcher, &QFutureWatcher<Outcome>::progressValueChanged, progress, &QProgressDialog::setValue);
    connect(watcher, &QFutureWatcher<Outcome>::finished, job, [job, watcher] {
        if (job->m_progress)
            job->m_progress->deleteLater();
        const Outcome outcome = watcher->result();
        // A null error means nothing was thrown, so folder and days hold the result.
        if (outcome.error.isNull())
            emit job->succeeded(outcome.folder, outcome.days);
        else
            job->showError(outcome.error);
        job->deleteLater();
    });
    watcher->setFuture(QtConcurrent::run(
        &pool(), [store = std::move(store), folder, date](QPromise<Outcome> &promise) {
            Outcome outcome;
            try {
                // Ten years of days take seconds to read: never on the window's thread.
                const std::vector<DaySummary> summaries = store->allSummaries();
                outcome.days = qsizetype(summaries.size());
                outcome.folder = MarkdownExporter::exportAll(summaries, folder, date, [&](qsizetype written, qsizetype total) {
                    // The range is set once, on the first file, and both numbers are clamped
                    // because QPromise takes int: with a total of 3650 the range becomes 0 to 3650
                    // and the value climbs 1, 2, … 3650.
                    if (written == 1)
                        promise.setProgressRange(0, int(std::min<qsizetype>(total, INT_MAX)));
                    promise.setProgressValue(int(std::min<qsizetype>(written, INT_MAX)));
                });
            } catch (const std::exception &error) {
                outcome.error = QString::fromUtf8(error.what());
            }
            promise.addResult(outcome);
        }));
    return job;
}

void ExportJob::showError(const QString &message)
{
    auto *alert = new QMessageBox(QMessageBox::Warning, tr("Export All Writing as Markdown"), message,
                                  QMessageBox::Ok, m_window);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setWindowModality(Qt::WindowModal);
    alert->open();
    deleteLater();
}
