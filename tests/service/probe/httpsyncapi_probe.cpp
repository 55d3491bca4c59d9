// Runs the client's operations against a given service in a process whose address space
// is limited, so that an allocation the client should not make fails here. The test
// client starts it; it is built without the sanitizers, which need far more address space
// than any limit worth testing.
//
//   httpsyncapi_probe <base URL> <answer limit in bytes> <address space beyond start-up, MiB> <operation>...
//
// Prints one line per operation (its result, or its error's text form), then the peak
// resident size as "peak <KiB>".

#include "service/HTTPSyncAPI.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QFile>
#include <QNetworkAccessManager>
#include <QTextStream>
#include <cstdio>
#include <malloc.h>
#include <sys/resource.h>

namespace {

// One field of /proc/self/status in KiB.
qint64 statusKiB(const QByteArray &field)
{
    QFile file(QStringLiteral("/proc/self/status"));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (line.startsWith(field + ':'))
            return line.mid(field.size() + 1).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

QCoro::Task<QString> run(HTTPSyncAPI &api, const QString &operation)
{
    try {
        if (operation == QLatin1String("fetchChanges")) {
            const auto page = co_await api.fetchChanges(0, QStringLiteral("token"));
            co_return QStringLiteral("page(%1, %2)").arg(page.changes.size()).arg(page.cursor);
        }
        if (operation == QLatin1String("uploadEntry")) {
            const EntryUpload upload{QString(64, u'a'), QUuid::createUuid(), 0, 2, QStringLiteral("bm9uY2U="),
                                     QStringLiteral("c2VhbGVk")};
            const auto result = co_await api.uploadEntry(upload, QStringLiteral("token"));
            if (const auto *accepted = result.asAccepted())
                co_return QStringLiteral("accepted(%1)").arg(accepted->revision);
            co_return QStringLiteral("conflict");
        }
    } catch (const SyncAPIError &error) {
        co_return error.description();
    }
    co_return QStringLiteral("unknown operation");
}

} // namespace

int main(int argc, char **argv)
{
    // One malloc arena: each further thread's arena would reserve 64 MiB of address space.
    mallopt(M_ARENA_MAX, 1);
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments();
    if (arguments.size() < 5) {
        std::fputs("usage: httpsyncapi_probe <base URL> <answer limit> <address MiB> <operation>...\n", stderr);
        return 2;
    }

    const qint64 extra = arguments[3].toLongLong() << 20;
    const rlimit limit{rlim_t(statusKiB("VmSize") * 1024 + extra), rlim_t(statusKiB("VmSize") * 1024 + extra)};
    if (setrlimit(RLIMIT_AS, &limit) != 0) {
        std::perror("setrlimit");
        return 2;
    }

    HTTPSyncAPI api(QUrl(arguments[1]), QUuid::createUuid(), HTTPSyncAPI::defaultSession(), HTTPSyncAPI::defaultTimeout,
                    arguments[2].toLongLong());
    QTextStream out(stdout);
    for (const QString &operation : arguments.mid(4)) {
        out << QCoro::waitFor(run(api, operation)) << '\n';
        out.flush();
    }
    out << "peak " << statusKiB("VmHWM") << '\n';
    return 0;
}
