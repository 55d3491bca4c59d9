#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

class QMessageBox;
class QNetworkAccessManager;
class QNetworkReply;
class QSettings;
class QWidget;

// Why an update feed was not trusted.
class UpdateFeedError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The update check. It is on only when the build carries an https feed address and an
// Ed25519 public key: the feed is fetched, its signature checked with that key before
// anything in it is read, and a newer version is only offered as a download page to
// open; nothing downloaded is ever run. Main thread only.
class Updater final : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool canCheckForUpdates READ canCheckForUpdates NOTIFY canCheckForUpdatesChanged)
    Q_PROPERTY(bool automaticallyChecksForUpdates READ automaticallyChecksForUpdates WRITE
                   setAutomaticallyChecksForUpdates NOTIFY automaticallyChecksForUpdatesChanged)

public:
    static constexpr const char *automaticCheckKey = "automaticallyChecksForUpdates";
    static constexpr int automaticCheckIntervalMs = 24 * 60 * 60 * 1000;
    static constexpr qint64 maximumFeedBytes = 1 << 20;
    // The longest a check may go without receiving data.
    static constexpr std::chrono::milliseconds feedTimeout{30000};

    struct Configuration {
        QUrl feedURL;
        QByteArray publicKey; // 32 bytes
    };
    // A signed release announcement.
    struct Release {
        QString version;
        QUrl downloadURL;
        QString notes;
        friend bool operator==(const Release &, const Release &) = default;
    };
    enum class Outcome { upToDate, updateAvailable, failed };

    // Uses the feed address and key built into the application.
    explicit Updater(QObject *parent = nullptr);
    Updater(const QString &feedText, const QString &publicKeyText, QObject *parent = nullptr);
    ~Updater() override;

    // Both texts trimmed of spaces and tabs; the feed must be an https URL and the key
    // 64 hexadecimal digits.
    static std::optional<Configuration> configuration(const QString &feedText, const QString &publicKeyText);
    static bool hasUpdateConfiguration(const QString &feedText, const QString &publicKeyText)
    {
        return configuration(feedText, publicKeyText).has_value();
    }
    static QString infoString(const QString &value);

    // Checks the feed's signature, then reads the release it announces. Throws
    // UpdateFeedError for an unsigned, badly signed or unreadable feed.
    static Release readFeed(const QByteArray &body, const QByteArray &publicKey);
    static bool isNewer(const QString &version, const QString &current);

    bool isConfigured() const { return m_configuration.has_value(); }
    bool canCheckForUpdates() const { return m_canCheck; }
    bool automaticallyChecksForUpdates() const;
    void setAutomaticallyChecksForUpdates(bool on);

    // A check the user asked for: its result is shown in a message box.
    void checkForUpdates();
    // Fetches and reads the feed; `done` gets the outcome, the release when one is
    // newer, and the failure's text.
    void fetch(std::function<void(Outcome, std::optional<Release>, QString)> done);
    void setTimeoutForTesting(std::chrono::milliseconds timeout) { m_timeout = timeout; }

    // The box that reports a check's outcome; for an update it offers the download page
    // with its accept button.
    static std::unique_ptr<QMessageBox> resultBox(Outcome outcome, const std::optional<Release> &release,
                                                  const QString &error, QWidget *parent);

signals:
    void canCheckForUpdatesChanged();
    void automaticallyChecksForUpdatesChanged();

private:
    void setCanCheck(bool value);
    void updateAutomaticTimer();
    void automaticCheck();
    void showResult(Outcome outcome, const std::optional<Release> &release, const QString &error);

    std::optional<Configuration> m_configuration;
    bool m_canCheck = false;
    QNetworkAccessManager *m_network = nullptr;
    QPointer<QNetworkReply> m_reply;
    QTimer m_automaticTimer;
    std::chrono::milliseconds m_timeout = feedTimeout;
};
