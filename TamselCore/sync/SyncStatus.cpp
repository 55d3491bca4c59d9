/*
 * Renders a status as its case name, with the failure message quoted in parentheses only for
 * failed; every enumerator returns, so the end is never reached.
 */
#include "SyncStatus.h"

#include "journal/Text.h"

QString SyncStatus::text() const
{
    switch (m_case) {
    case Case::failed: return QStringLiteral("failed(%1)").arg(Text::quoted(m_message));
    case Case::off: return QStringLiteral("off");
    case Case::needsSignIn: return QStringLiteral("needsSignIn");
    case Case::needsUnlock: return QStringLiteral("needsUnlock");
    case Case::idle: return QStringLiteral("idle");
    case Case::syncing: return QStringLiteral("syncing");
    case Case::offline: return QStringLiteral("offline");
    }
    Q_UNREACHABLE();
}
