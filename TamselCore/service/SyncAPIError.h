#pragma once

#include <QString>
#include <QtGlobal>
#include <exception>
#include <string>

// A failure of a sync service operation. what() gives the text form: the case name,
// followed for a case with values by the values in parentheses.
class SyncAPIError : public std::exception {
public:
    enum class Case {
        keyVersionConflict,
        server,
        transport,
        unauthorized,
        invalidCode,
        rateLimited,
        storageFull,
        invalidResponse,
        // The service URL is neither https nor http to a loopback host; nothing was sent.
        insecureURL,
    };

    static SyncAPIError keyVersionConflict(qint64 currentVersion);
    static SyncAPIError server(int status, const QString &message);
    static SyncAPIError transport(const QString &description);
    // A transport failure before the request left this computer (no connection was made).
    static SyncAPIError notSent(const QString &description);
    static SyncAPIError unauthorized() { return SyncAPIError(Case::unauthorized); }
    static SyncAPIError invalidCode() { return SyncAPIError(Case::invalidCode); }
    static SyncAPIError rateLimited() { return SyncAPIError(Case::rateLimited); }
    static SyncAPIError storageFull() { return SyncAPIError(Case::storageFull); }
    static SyncAPIError invalidResponse() { return SyncAPIError(Case::invalidResponse); }
    static SyncAPIError insecureURL() { return SyncAPIError(Case::insecureURL); }

    Case errorCase() const { return m_case; }
    qint64 currentVersion() const { return m_currentVersion; } // keyVersionConflict
    int status() const { return m_status; }                    // server
    QString message() const { return m_text; }                 // server: body text; transport: description
    // The service may have carried the request out although no answer says so: the
    // connection or the answer was lost, or a gateway answered in its place.
    bool outcomeUnknown() const;

    QString description() const { return QString::fromStdString(m_description); }
    const char *what() const noexcept override { return m_description.c_str(); }

    friend bool operator==(const SyncAPIError &a, const SyncAPIError &b)
    {
        return a.m_case == b.m_case && a.m_currentVersion == b.m_currentVersion && a.m_status == b.m_status
            && a.m_text == b.m_text;
    }

private:
    explicit SyncAPIError(Case c, qint64 currentVersion = 0, int status = 0, QString text = {});

    Case m_case;
    qint64 m_currentVersion = 0;
    int m_status = 0;
    QString m_text;
    bool m_sent = true;
    std::string m_description;
};
