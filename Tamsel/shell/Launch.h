#pragma once

#include "journal/LocalDate.h"

#include <QString>
#include <QUrl>
#include <QUuid>
#include <functional>
#include <memory>

class AppModel;
class JournalStore;
class Scheduler;
class SyncAPI;
class SystemEvents;

// What stopped start-up, told to the person: a sentence saying what is wrong with which
// file and what they can do, and the system's own words as a detail.
struct LaunchFailure {
    QString sentence;
    QString detail;
};

// The one-time start-up road and its outcome: the application model, or the
// description of the error that stopped it. Nothing is retried.
class Launch final {
public:
    static constexpr const char *journalFolderName = "Tamsel";
    static constexpr const char *journalFileName = "journal.sqlite";

    // Runs the road at once. The scheduler defaults to the boot-clock scheduler.
    explicit Launch(SystemEvents *events, std::shared_ptr<Scheduler> scheduler = nullptr);
    // A start-up that must not open the journal: nothing is run.
    explicit Launch(LaunchFailure failure);
    ~Launch();
    Launch(const Launch &) = delete;
    Launch &operator=(const Launch &) = delete;

    // Null when start-up failed.
    AppModel *model() const { return m_model.get(); }
    const LaunchFailure &failure() const { return m_failure; }

    // Opens the journal, builds the secret store and sync engine, then the model.
    static std::unique_ptr<AppModel> makeModel(SystemEvents *events, std::shared_ptr<Scheduler> scheduler);

    // The journal file in the user's data folder; throws when that folder cannot be
    // found or made.
    static QString journalPath();
    // The stored last writable day, else today's calendar date in the current zone.
    static std::function<LocalDate()> syncWritableDate(std::shared_ptr<JournalStore> store);
    static std::shared_ptr<SyncAPI> makeSyncAPI(const QUrl &baseURL, const QUuid &deviceId);

    // An error of the start-up road (file system, SQLite, the journal's own) told as a
    // sentence about the journal at that path.
    static LaunchFailure describe(const std::exception &error, const QString &journalPath);
    // Why the disk that holds path cannot take the journal's writing (mounted read-only,
    // a used-up quota, no room or no more files), as a sentence naming path; empty when
    // nothing shows that it cannot.
    static QString diskRefusal(const QString &path);

private:
    std::unique_ptr<AppModel> m_model;
    LaunchFailure m_failure;
};
