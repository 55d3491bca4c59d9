#include "sync/SyncEngine.h"

#include <QPointer>

namespace {

// Spaces and tabs only: a line break typed after the code stays part of it.
bool isCodeSpace(QChar ch)
{
    return ch == u'\t' || ch.category() == QChar::Separator_Space;
}

QString trimmedCode(const QString &code)
{
    qsizetype begin = 0;
    qsizetype end = code.size();
    while (begin < end && isCodeSpace(code.at(begin)))
        ++begin;
    while (end > begin && isCodeSpace(code.at(end - 1)))
        --end;
    return code.mid(begin, end - begin);
}

} // namespace

QCoro::Task<void> SyncEngine::requestCode(QString email, QUrl serverURL)
{
    // A sign-in ends in keeping secrets: a desktop that cannot keep them says so before
    // the service sends a code.
    QCoro::Task<void> checking = m_keyring.checkWritable();
    co_await std::move(checking);
    const QUuid deviceId = m_store->installationId();
    std::shared_ptr<SyncAPI> api = m_makeAPI(serverURL, deviceId);
    const QString normalised = email.trimmed().toLower();

    QPointer<SyncEngine> self(this);
    co_await api->sendCode(normalised);
    if (!self)
        co_return;
    m_pending = PendingSignIn{std::move(api), std::move(serverURL), normalised, std::nullopt};
}

QCoro::Task<SignInOutcome> SyncEngine::verify(QString code)
{
    if (!m_pending)
        throw SyncSetupError::notSignedIn();

    // The sign-in may be replaced while the service answers; this one goes on with the
    // client and address it began with.
    const std::shared_ptr<SyncAPI> api = m_pending->api;
    const QString email = m_pending->email;
    const QString serverText = serverURLText(m_pending->serverURL);

    QPointer<SyncEngine> self(this);
    const AuthSession session = co_await api->signIn(email, trimmedCode(code));
    if (!self)
        throw SyncSetupError::notSignedIn();

    bool replaced = false;
    if (m_account) {
        const SyncAccount account = *m_account;
        // A service keeps one account per address: the same address under a new account
        // means that the one backed up here was deleted. Backup is set up (or unlocked)
        // for the new one, and replaces the old one here when that is done.
        replaced = session.userId != account.userId && account.serverUrl == serverText
            && account.email.compare(session.email, Qt::CaseInsensitive) == 0;
        if (!replaced && (session.userId != account.userId || account.serverUrl != serverText)) {
            m_pending.reset();
            throw SyncSetupError::differentAccount();
        }
    }
    if (m_account && !replaced) {
        const SyncAccount account = *m_account;
        QCoro::Task<void> writing = m_keyring.write(session.token.toUtf8(), sessionTokenName(account.userId));
        co_await std::move(writing);
        QCoro::Task<std::optional<SymmetricKey>> loading = loadAccountKey(account);
        if (!co_await std::move(loading)) {
            if (m_pending)
                m_pending->session = session;
            setStatus(SyncStatus::needsUnlock());
            co_return SignInOutcome::needsUnlock;
        }
        m_pending.reset();
        setStatus(SyncStatus::idle());
        scheduleSync(0);
        co_return SignInOutcome::resumed;
    }

    if (m_pending)
        m_pending->session = session;
    const std::optional<KeyEnvelopes> keys = co_await api->fetchKeys(session.token);
    if (replaced)
        co_return keys ? SignInOutcome::replacedNeedsUnlock : SignInOutcome::replacedNeedsNewBackup;
    co_return keys ? SignInOutcome::needsUnlock : SignInOutcome::needsNewBackup;
}

QCoro::Task<std::optional<SymmetricKey>> SyncEngine::loadAccountKey(SyncAccount account)
{
    QCoro::Task<std::optional<QByteArray>> reading = m_keyring.read(accountKeyName(account.userId));
    const std::optional<QByteArray> stored = co_await std::move(reading);
    if (!stored)
        co_return std::nullopt;
    // A stored secret that is not a 256-bit key is as good as none: unlocking writes a
    // proper one again.
    co_return SymmetricKey::fromBytes(*stored);
}
