#pragma once

#include "journal/LocalDate.h"

#include <QObject>
#include <QPointer>
#include <memory>

class JournalStore;
class QProgressDialog;
class QThreadPool;
class QWidget;

// One export of all writing. The days are read from the store and the files written on a
// worker thread, on a reader connection of its own, while a window-modal dialog over the
// window shows how far it got, so the window keeps running. A failure, reading or
// writing, is shown in an alert. The job deletes itself when it is over.
class ExportJob final : public QObject {
    Q_OBJECT
public:
    static ExportJob *start(std::shared_ptr<JournalStore> store, const QString &folder, const LocalDate &date, QWidget *window);
    // The workers of exports, apart from other background work: quitting waits for an
    // export to finish its files, not for work whose result nobody needs any more.
    static QThreadPool &pool();

signals:
    // The export folder and the number of days written, once every file is written and
    // made durable.
    void succeeded(const QString &exportFolder, qsizetype days);

private:
    explicit ExportJob(QWidget *window);
    void showError(const QString &message);

    QPointer<QWidget> m_window;
    QPointer<QProgressDialog> m_progress;
};
