#pragma once

#include "Launch.h"

#include <QObject>
#include <QString>

class QLocalServer;
class QLocalSocket;

// One process per journal. The first start holds a lock on a file beside the journal
// (released by the kernel however the process ends) and listens on a local socket in the
// user's runtime folder; a later start asks it to bring its window to the front and ends.
class SingleInstance final : public QObject {
    Q_OBJECT
public:
    enum class Outcome {
        first,       // this process owns the journal
        handedOver,  // the running one has been asked to come to the front
        unreachable, // the journal is held by a process that does not answer
        openElsewhere, // the journal is held by a process that could not listen for starts
        refused,     // no lock could be taken: problem() says why; the journal stays closed
    };

    // How long a later start waits for the running one to accept, then to answer.
    static constexpr int connectMilliseconds = 1000;
    static constexpr int answerMilliseconds = 5000;

    explicit SingleInstance(QObject *parent = nullptr);
    ~SingleInstance() override;

    // For the journal at its usual place. Only another Tamsel holding the lock keeps
    // the lock from being taken; for any other reason the journal must stay closed.
    Outcome claim();
    Outcome claim(const QString &journalPath);

    // Why the lock could not be taken, after Outcome::refused.
    const LaunchFailure &problem() const { return m_problem; }
    // The local socket's name for a journal: the same for every path that reaches it.
    static QString serverName(const QString &journalPath);

signals:
    // A later start asked for the window.
    void raiseRequested();

private:
    // Whether later starts can now reach this process.
    bool listen(const QString &name);
    void answer(QLocalSocket *socket);
    static Outcome handOver(const QString &name, int lockFd);

    int m_lockFd = -1;
    LaunchFailure m_problem;
    QLocalServer *m_server = nullptr;
};
