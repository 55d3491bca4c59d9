/*
 * Builds SyncAPIError values and their text forms. The private constructor stores the case and its
 * values, then composes the what() text once: the case name, followed for keyVersionConflict,
 * server and transport by their values in parentheses. The named factories fill only the fields
 * their case uses. notSent is a transport error with m_sent cleared, and only outcomeUnknown reads
 * that flag.
 */
#include "SyncAPIError.h"

#include "journal/Text.h"

namespace {

// Each of the nine cases returns its own enum name, so Q_UNREACHABLE can only be reached by a
// value outside the enum.
QString caseName(SyncAPIError::Case c)
{
    switch (c) {
    case SyncAPIError::Case::keyVersionConflict: return QStringLiteral("keyVersionConflict");
    case SyncAPIError::Case::server: return QStringLiteral("server");
    case SyncAPIError::Case::transport: return QStringLiteral("transport");
    case SyncAPIError::Case::unauthorized: return QStringLiteral("unauthorized");
    case SyncAPIError::Case::invalidCode: return QStringLiteral("invalidCode");
    case SyncAPIError::Case::rateLimited: return QStringLiteral("rateLimited");
    case SyncAPIError::Case::storageFull: return QStringLiteral("storageFull");
    case SyncAPIError::Case::invalidResponse: return QStringLiteral("invalidResponse");
    case SyncAPIError::Case::insecureURL: return QStringLiteral("insecureURL");
    }
    Q_UNREACHABLE();
}

} // namespace

SyncAPIError::SyncAPIError(Case c, qint64 currentVersion, int status, QString text)
    : m_case(c), m_currentVersion(currentVersion), m_status(status), m_text(std::move(text))
{
    // For example, server(503, "Down") gives "server(status: 503, message: " followed by "Down" as
    // Text::quoted renders it, then ")"; the cases without values give the bare name.
    QString form = caseName(c);
    switch (c) {
    case Case::keyVersionConflict:
        form += QStringLiteral("(currentVersion: %1)").arg(m_currentVersion);
        break;
    case Case::server:
        form += QStringLiteral("(status: %1, message: %2)").arg(QString::number(m_status), Text::quoted(m_text));
        break;
    case Case::transport:
        form += QStringLiteral("(%1)").arg(Text::quoted(m_text));
        break;
    default:
        break;
    }
    // The text is kept as a std::string member so the pointer that what() returns lives exactly as
    // long as the error.
    m_description = form.toStdString();
}

SyncAPIError SyncAPIError::keyVersionConflict(qint64 currentVersion)
{
    return SyncAPIError(Case::keyVersionConflict, currentVersion);
}

SyncAPIError SyncAPIError::server(int status, const QString &message)
{
    return SyncAPIError(Case::server, 0, status, message);
}

SyncAPIError SyncAPIError::transport(const QString &description)
{
    return SyncAPIError(Case::transport, 0, 0, description);
}

SyncAPIError SyncAPIError::notSent(const QString &description)
{
    SyncAPIError error = transport(description);
    // operator== ignores m_sent, so notSent and transport with the same description compare equal
    // and differ only in outcomeUnknown.
    error.m_sent = false;
    return error;
}

bool SyncAPIError::outcomeUnknown() const
{
    // For example, a server 503 or a lost answer returns true, while a server 409, a notSent
    // failure or unauthorized returns false.
    return (m_case == Case::transport && m_sent) || m_case == Case::invalidResponse
        || (m_case == Case::server && m_status >= 500);
}
