// Runs the test sync service until interrupted, for trying the client by hand.
// Usage: test_sync_service [port]

#include "TestSyncService.h"

#include <QCoreApplication>
#include <QTextStream>
#include <memory>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // A missing argument gives port 0, and so does any argument that toUShort cannot parse.
    const quint16 port = argc > 1 ? quint16(QString::fromLocal8Bit(argv[1]).toUShort()) : 0;
    std::unique_ptr<TestSyncService> service;
    try {
        // The constructor throws when it cannot listen, which is caught just below.
        service = std::make_unique<TestSyncService>(port);
    } catch (const std::exception &) {
        QTextStream(stderr) << "test_sync_service: cannot listen on 127.0.0.1 port " << port
                            << " (is it taken?)" << Qt::endl;
        return 1;
    }
    QTextStream out(stdout);
    // The printed base URL carries the port the service reports.
    out << "Test sync service at " << service->baseUrl().toString() << Qt::endl;
    // The lambda captures out by reference; out lives until exec() returns, which keeps the
    // reference valid for every codeSent signal.
    QObject::connect(service.get(), &TestSyncService::codeSent, [&out](const QString &email, const QString &code) {
        out << "Code for " << email << ": " << code << Qt::endl;
    });
    return app.exec();
}
