#pragma once

#include <QMetaType>
#include <QString>

// What the sync engine is doing or needs from the user. Two statuses are equal when
// they are the same case and, for failed, carry equal messages.
class SyncStatus {
public:
    enum class Case { failed, off, needsSignIn, needsUnlock, idle, syncing, offline };

    SyncStatus() = default;
    static SyncStatus failed(const QString &message) { return SyncStatus(Case::failed, message); }
    static SyncStatus off() { return SyncStatus(Case::off); }
    static SyncStatus needsSignIn() { return SyncStatus(Case::needsSignIn); }
    static SyncStatus needsUnlock() { return SyncStatus(Case::needsUnlock); }
    static SyncStatus idle() { return SyncStatus(Case::idle); }
    static SyncStatus syncing() { return SyncStatus(Case::syncing); }
    static SyncStatus offline() { return SyncStatus(Case::offline); }

    Case statusCase() const { return m_case; }
    // The failure's message; empty for every other case.
    const QString &message() const { return m_message; }

    // The case name, with the message of failed in parentheses: failed("...").
    QString text() const;

    friend bool operator==(const SyncStatus &, const SyncStatus &) = default;

private:
    explicit SyncStatus(Case c, QString message = {}) : m_case(c), m_message(std::move(message)) {}

    Case m_case = Case::off;
    QString m_message;
};

Q_DECLARE_METATYPE(SyncStatus)
