#pragma once

#include "Launch.h"

#include <QObject>
#include <QString>
#include <sys/types.h>

class QLocalServer;
class QLocalSocket;

// One process per journal. The first start locks the journal's folder, which stays while
// the journal is in use whatever is done to the files in it, and the lock file beside the
// journal (both released by the kernel however the process ends). It listens on a local
// socket in its runtime folder and writes the socket's path in the lock file; a later
// start asks it there to bring its window to the front and ends.
class SingleInstance final : public QObject {
    Q_OBJECT
public:
    enum class Outcome {
        first,       // this process owns the journal
        handedOver,  // the running one has been asked to come to the front
        unreachable, // the journal is held by a process that took the request and does not answer
        openElsewhere, // the journal is held by a process this start cannot reach
        otherUser,   // the journal is held by a process of another user
        refused,     // no lock could be taken, or another program holds the folder or the lock
                     // file: problem() says why; the journal stays closed
    };

    // How long a later start waits for the running one to accept, then to answer.
    static constexpr int connectMilliseconds = 1000;
    static constexpr int answerMilliseconds = 5000;

    explicit SingleInstance(QObject *parent = nullptr);
    ~SingleInstance() override;

    // For the journal at its usual place. Only another Tamsel holding the lock keeps
    // the lock from being taken; for any other reason the journal must stay closed. A
    // later start talks only to the process that holds the lock, and only if it is Tamsel.
    Outcome claim();
    Outcome claim(const QString &journalPath);

    // Why the lock could not be taken, after Outcome::refused.
    const LaunchFailure &problem() const { return m_problem; }
    // The local socket's name for a journal: the same for every path that reaches it.
    static QString serverName(const QString &journalPath);
    // The process holding a lock (flock) on the file `inode` of the mount `mountId`, as the
    // kernel's lock table `locks` lists it, or 0. The table names the file system's device,
    // which `mountinfo` gives for the mount (stat's device may be another: a btrfs
    // subvolume's); `statDevice` stands in where the mount is not listed.
    static pid_t lockHolderIn(const QByteArray &locks, const QByteArray &mountinfo, quint64 mountId,
                              dev_t statDevice, quint64 inode);

signals:
    // A later start asked for the window.
    void raiseRequested();

private:
    // Whether later starts can now reach this process.
    bool listen(const QString &name);
    void answer(QLocalSocket *socket);
    // The journal is held by another process (its lock on the folder, or an older Tamsel's
    // on the lock file, held at `locked`): reach it, or say who has it.
    Outcome heldElsewhere(const QString &journalPath, const QString &locked);
    // Asks the Tamsel `holder` (0: not known) for its window, talking only to that process.
    static Outcome handOver(const QString &journalPath, int lockFd, pid_t holder);
    // A lock that cannot be used: the journal stays closed, unless a process holds it.
    Outcome refuse(const QString &lockPath, LaunchFailure problem);
    Outcome claimLockFile(const QString &journalPath);

    int m_folderFd = -1;
    int m_lockFd = -1;
    LaunchFailure m_problem;
    QLocalServer *m_server = nullptr;
};
