#pragma once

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
    };

    // How long a later start waits for the running one to accept, then to answer.
    static constexpr int connectMilliseconds = 1000;
    static constexpr int answerMilliseconds = 5000;

    explicit SingleInstance(QObject *parent = nullptr);
    ~SingleInstance() override;

    // For the journal at its usual place. When no lock can be taken at all (no data
    // folder), the process goes on and start-up reports what is wrong.
    Outcome claim();
    Outcome claim(const QString &journalPath);

signals:
    // A later start asked for the window.
    void raiseRequested();

private:
    void listen(const QString &name);
    void answer(QLocalSocket *socket);
    static Outcome handOver(const QString &name);

    int m_lockFd = -1;
    QLocalServer *m_server = nullptr;
};
