/*
 * Checks a signed release feed over HTTPS and tells the user about a newer version. Nothing
 * happens without a configuration built from the feed address and public key text in the
 * constructor; without one, no network manager or timer is set up. fetch downloads the feed within
 * size and time bounds, and readFeed verifies its libsodium detached signature before reading the
 * version, download address and notes. checkForUpdates shows every outcome, while automaticCheck,
 * driven by a timer while the stored setting is on, shows only an available update. m_canCheck is
 * false while a request runs, so at most one check is in flight.
 */
#include "Updater.h"

#include "BuildConfig.h"

#include <QApplication>
#include <QDesktopServices>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSettings>
#include <QVersionNumber>
#include <sodium.h>

namespace {
// Only spaces and tabs go, unlike QString::trimmed: " \tabc\n " becomes "abc\n", which then fails
// the checks that follow.
QString trimSpacesAndTabs(const QString &text)
{
    qsizetype start = 0;
    qsizetype end = text.size();
    auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    while (start < end && blank(text[start]))
        ++start;
    while (end > start && blank(text[end - 1]))
        --end;
    return text.mid(start, end - start);
}
} // namespace

Updater::Updater(QObject *parent)
    : Updater(QString::fromUtf8(BuildConfig::updateFeedUrl), QString::fromUtf8(BuildConfig::updatePublicKey), parent)
{
}

Updater::Updater(const QString &feedText, const QString &publicKeyText, QObject *parent)
    : QObject(parent), m_configuration(configuration(feedText, publicKeyText))
{
    // Unconfigured, canCheck is never set to true here, and fetch also refuses, so no request can
    // ever be made.
    if (!m_configuration)
        return;
    m_network = new QNetworkAccessManager(this);
    // Redirects from https to http are not followed, so the feed cannot be moved off a secure
    // connection.
    m_network->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
    m_automaticTimer.setInterval(automaticCheckIntervalMs);
    connect(&m_automaticTimer, &QTimer::timeout, this, &Updater::automaticCheck);
    // Enabling checks emits canCheckForUpdatesChanged, which the menu's action follows.
    setCanCheck(true);
    updateAutomaticTimer();
}

Updater::~Updater()
{
    // Aborting finishes the reply at once; its handler must not report that as a failed check.
    if (m_reply) {
        m_reply->disconnect(this);
        m_reply->abort();
    }
}

QString Updater::infoString(const QString &value)
{
    return trimSpacesAndTabs(value);
}

std::optional<Updater::Configuration> Updater::configuration(const QString &feedText, const QString &publicKeyText)
{
    const QString feed = infoString(feedText);
    const QUrl url(feed, QUrl::StrictMode);
    // The scheme is compared as written: QUrl lower-cases it.
    const bool https = feed.section(QLatin1Char(':'), 0, 0) == QLatin1String("https");
    if (feed.isEmpty() || !url.isValid() || !https || url.host().isEmpty())
        return std::nullopt;
    const QByteArray keyHex = infoString(publicKeyText).toLatin1();
    QByteArray key(crypto_sign_PUBLICKEYBYTES, Qt::Uninitialized);
    size_t keyLength = 0;
    if (keyHex.isEmpty() ||
        sodium_hex2bin(reinterpret_cast<unsigned char *>(key.data()), key.size(), keyHex.constData(),
                       keyHex.size(), nullptr, &keyLength, nullptr) != 0 ||
        keyLength != crypto_sign_PUBLICKEYBYTES || keyHex.size() != 2 * crypto_sign_PUBLICKEYBYTES)
        return std::nullopt;
    return Configuration{url, key};
}

// Each failure throws an UpdateFeedError whose message fetch reports as a failed check. The
// envelope must be a JSON object with base64 string fields "payload" and "signature", the
// signature exactly crypto_sign_BYTES long, verified over the decoded payload bytes.
Updater::Release Updater::readFeed(const QByteArray &body, const QByteArray &publicKey)
{
    if (publicKey.size() != crypto_sign_PUBLICKEYBYTES)
        throw UpdateFeedError("The update key is not usable.");
    const QJsonDocument envelope = QJsonDocument::fromJson(body);
    if (!envelope.isObject())
        throw UpdateFeedError("The update feed could not be read.");
    const QJsonValue payloadValue = envelope.object().value(QStringLiteral("payload"));
    const QJsonValue signatureValue = envelope.object().value(QStringLiteral("signature"));
    if (!payloadValue.isString() || !signatureValue.isString())
        throw UpdateFeedError("The update feed is not signed.");
    const auto payload = QByteArray::fromBase64Encoding(payloadValue.toString().toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    const auto signature = QByteArray::fromBase64Encoding(signatureValue.toString().toLatin1(),
                                                          QByteArray::AbortOnBase64DecodingErrors);
    if (!payload || !signature || signature.decoded.size() != crypto_sign_BYTES)
        throw UpdateFeedError("The update feed is not signed.");
    if (sodium_init() < 0 ||
        crypto_sign_verify_detached(reinterpret_cast<const unsigned char *>(signature.decoded.constData()),
                                    reinterpret_cast<const unsigned char *>(payload.decoded.constData()),
                                    static_cast<unsigned long long>(payload.decoded.size()),
                                    reinterpret_cast<const unsigned char *>(publicKey.constData())) != 0)
        throw UpdateFeedError("The update feed's signature is not valid.");

    // Only now is the content trusted enough to be read.
    const QJsonDocument document = QJsonDocument::fromJson(payload.decoded);
    // A payload that is not an object gives an empty object here, so its fields read empty and the
    // check below throws.
    const QJsonObject object = document.object();
    Release release{object.value(QStringLiteral("version")).toString(),
                    QUrl(object.value(QStringLiteral("url")).toString(), QUrl::StrictMode),
                    object.value(QStringLiteral("notes")).toString()};
    // The version must parse as a version number, so "beta" is refused, and the download address
    // must be strictly valid https. The notes may be empty.
    if (!document.isObject() || QVersionNumber::fromString(release.version).isNull() ||
        !release.downloadURL.isValid() || release.downloadURL.scheme() != QLatin1String("https"))
        throw UpdateFeedError("The update feed could not be read.");
    return release;
}

bool Updater::isNewer(const QString &version, const QString &current)
{
    // Compared segment by segment as numbers: "1.10" is newer than "1.9".
    return QVersionNumber::compare(QVersionNumber::fromString(version), QVersionNumber::fromString(current)) > 0;
}

bool Updater::automaticallyChecksForUpdates() const
{
    // False when unconfigured or when the setting was never stored.
    return m_configuration && QSettings().value(QLatin1String(automaticCheckKey), false).toBool();
}

void Updater::setAutomaticallyChecksForUpdates(bool on)
{
    if (m_configuration) {
        QSettings().setValue(QLatin1String(automaticCheckKey), on);
        updateAutomaticTimer();
    }
    // Emitted even when nothing was stored, so a view rereads the value, which stays false without
    // a configuration.
    emit automaticallyChecksForUpdatesChanged();
}

void Updater::updateAutomaticTimer()
{
    if (automaticallyChecksForUpdates()) {
        // The immediate check is queued only when the timer was not already running, so switching
        // the setting on twice does not check twice.
        if (!m_automaticTimer.isActive()) {
            m_automaticTimer.start();
            QTimer::singleShot(0, this, &Updater::automaticCheck);
        }
    } else {
        m_automaticTimer.stop();
    }
}

void Updater::automaticCheck()
{
    // Skipped while another check runs or once the setting was turned off.
    if (!m_canCheck || !automaticallyChecksForUpdates())
        return;
    fetch([this](Outcome outcome, std::optional<Release> release, QString) {
        // Automatic checks speak up only when there is something to offer.
        if (outcome == Outcome::updateAvailable)
            showResult(outcome, release, {});
    });
}

void Updater::setCanCheck(bool value)
{
    if (m_canCheck == value)
        return;
    m_canCheck = value;
    emit canCheckForUpdatesChanged();
}

void Updater::checkForUpdates()
{
    if (!m_canCheck)
        return;
    fetch([this](Outcome outcome, std::optional<Release> release, QString error) {
        showResult(outcome, release, error);
    });
}

void Updater::fetch(std::function<void(Outcome, std::optional<Release>, QString)> done)
{
    // Unconfigured or already running: the callback is never called.
    if (!m_configuration || !m_canCheck)
        return;
    setCanCheck(false);
    QNetworkRequest request(m_configuration->feedURL);
    // The cache is bypassed so each check sees the feed as the server has it now.
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setTransferTimeout(int(m_timeout.count()));
    m_reply = m_network->get(request);
    QNetworkReply *reply = m_reply;
    // Both this abort and the transfer time-out end the reply as cancelled.
    auto tooLarge = std::make_shared<bool>(false);
    connect(reply, &QNetworkReply::downloadProgress, this, [reply, tooLarge](qint64 received, qint64) {
        // The flag keeps later progress reports from aborting again.
        if (received > maximumFeedBytes && !*tooLarge) {
            *tooLarge = true;
            reply->abort();
        }
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply, tooLarge, done = std::move(done)] {
        // Deleted later because the reply is still emitting. Checks are re-enabled before the
        // callback, so the menu action is enabled while a result box opens from it.
        reply->deleteLater();
        setCanCheck(true);
        if (reply->error() == QNetworkReply::OperationCanceledError) {
            done(Outcome::failed, std::nullopt,
                 *tooLarge ? tr("The update feed is too large.") : tr("The update check timed out."));
            return;
        }
        if (reply->error() != QNetworkReply::NoError) {
            done(Outcome::failed, std::nullopt, reply->errorString());
            return;
        }
        try {
            // At most maximumFeedBytes are read, even if more arrived before the abort.
            Release release = readFeed(reply->read(maximumFeedBytes), m_configuration->publicKey);
            if (isNewer(release.version, QString::fromUtf8(BuildConfig::version)))
                done(Outcome::updateAvailable, release, {});
            else
                done(Outcome::upToDate, std::nullopt, {});
        } catch (const UpdateFeedError &error) {
            done(Outcome::failed, std::nullopt, QString::fromUtf8(error.what()));
        }
    });
}

// The caller owns the box. For updateAvailable the release must hold a value, since its version
// and notes are read.
std::unique_ptr<QMessageBox> Updater::resultBox(Outcome outcome, const std::optional<Release> &release,
                                               const QString &error, QWidget *parent)
{
    auto box = std::make_unique<QMessageBox>(parent);
    box->setWindowTitle(tr("Check for Updates"));
    // Plain text: the notes come from the feed and an error may quote the server, and a
    // rich-text box would load their images and open their links. The informative text
    // cannot be made plain, so what they say follows the headline in the text itself.
    box->setTextFormat(Qt::PlainText);
    const auto withDetail = [](const QString &headline, const QString &detail) {
        return detail.isEmpty() ? headline : headline + QStringLiteral("\n\n") + detail;
    };
    switch (outcome) {
    case Outcome::upToDate:
        box->setIcon(QMessageBox::Information);
        box->setText(tr("Tamsel %1 is the newest version.").arg(QString::fromUtf8(BuildConfig::version)));
        box->setStandardButtons(QMessageBox::Ok);
        break;
    case Outcome::failed:
        box->setIcon(QMessageBox::Warning);
        box->setText(withDetail(tr("The update check failed."), error));
        box->setStandardButtons(QMessageBox::Ok);
        break;
    case Outcome::updateAvailable:
        box->setIcon(QMessageBox::Information);
        box->setText(withDetail(tr("Tamsel %1 is available.").arg(release->version), release->notes));
        box->addButton(tr("Open Download Page"), QMessageBox::AcceptRole);
        box->addButton(QMessageBox::Close);
        break;
    }
    return box;
}

void Updater::showResult(Outcome outcome, const std::optional<Release> &release, const QString &error)
{
    // The active window may be null, giving a parentless box; exec blocks until it is dismissed.
    const auto box = resultBox(outcome, release, error, QApplication::activeWindow());
    box->exec();
    // The download page opens only from the accept button; Close or Escape does nothing.
    if (outcome == Outcome::updateAvailable && box->buttonRole(box->clickedButton()) == QMessageBox::AcceptRole)
        QDesktopServices::openUrl(release->downloadURL);
}
