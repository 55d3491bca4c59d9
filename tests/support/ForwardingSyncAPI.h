/*
 * Every SyncAPI call, abandon() included, is passed unchanged to the shared base client, and the
 * base's own task is returned as is. A subclass overrides only the calls it wants to alter and can
 * still reach m_base to delegate or wrap the rest.
 */
#pragma once

#include "service/SyncAPI.h"

#include <memory>

// A service client that hands every call on to another; a test overrides the calls it
// wants to change.
class ForwardingSyncAPI : public SyncAPI {
public:
    explicit ForwardingSyncAPI(std::shared_ptr<SyncAPI> base) : m_base(std::move(base)) {}
    QCoro::Task<void> sendCode(QString e) override { return m_base->sendCode(e); }
    QCoro::Task<AuthSession> signIn(QString e, QString c) override { return m_base->signIn(e, c); }
    QCoro::Task<std::optional<KeyEnvelopes>> fetchKeys(QString t) override { return m_base->fetchKeys(t); }
    QCoro::Task<qint64> putKeys(KeyEnvelope p, KeyEnvelope r, qint64 v, QString t) override
    {
        return m_base->putKeys(p, r, v, t);
    }
    QCoro::Task<ChangesPage> fetchChanges(qint64 c, QString t) override { return m_base->fetchChanges(c, t); }
    QCoro::Task<UploadResult> uploadEntry(EntryUpload u, QString t) override { return m_base->uploadEntry(u, t); }
    QCoro::Task<void> deleteAccount(QString t) override { return m_base->deleteAccount(t); }
    void abandon() override { m_base->abandon(); }

protected:
    // Shared ownership, so the same base client can also be held and used directly by the test.
    std::shared_ptr<SyncAPI> m_base;
};
