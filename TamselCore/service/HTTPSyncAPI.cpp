#include "HTTPSyncAPI.h"

#include "journal/DecodingError.h"
#include "journal/JsonReader.h"
#include "versions/EntryPayload.h"

#include <QCoreApplication>
#include <QCoroNetworkReply>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QScopeGuard>
#include <QThread>
#include <QTimer>
#include <cstring>
#include <nlohmann/json.hpp>
#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

using namespace JsonRead;

struct HTTPSyncAPI::InFlight {
    bool abandoned = false;
    std::vector<QPointer<QNetworkReply>> replies;
};

namespace {

// Neither sends nor keeps cookies.
class NoCookieJar final : public QNetworkCookieJar {
public:
    using QNetworkCookieJar::QNetworkCookieJar;
    QList<QNetworkCookie> cookiesForUrl(const QUrl &) const override { return {}; }
    bool setCookiesFromUrl(const QList<QNetworkCookie> &, const QUrl &) override { return false; }
};

struct ReplyDeleter {
    void operator()(QNetworkReply *reply) const { reply->deleteLater(); }
};

// A request body that can be read once. Qt's HTTP layer sends a request again, on a new
// connection, when the first one ended without a readable answer; it rewinds the body
// first, and this one refuses, so Qt never sends a request twice: the operation decides.
// The request then fails with ContentReSendError.
class OneShotBody final : public QIODevice {
public:
    explicit OneShotBody(QByteArray data) : m_data(std::move(data)) { open(QIODevice::ReadOnly); }

    bool isSequential() const override { return false; }
    qint64 size() const override { return m_data.size(); }
    bool reset() override { return false; }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 count = qBound(qint64(0), m_data.size() - pos(), maxSize);
        memcpy(data, m_data.constData() + pos(), size_t(count));
        return count;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray m_data;
};

// The bytes of a server error's body that make its message.
constexpr qint64 serverMessageBytes = 500;

// What Qt may hold of an answer that has not been read yet.
constexpr qint64 readBufferBytes = 64 * 1024;

// The largest valid answer is a change-feed page of days at their size limit: each
// revision carries its sealed payload (the payload and the 16-byte tag) as Base64, plus
// a few short members.
constexpr qint64 largestRevisionBytes = (EntryPayload::maxEncodedBytes + 16 + 2) / 3 * 4 + 1024;
// A page of 100 of them, with a quarter more for escaped slashes.
constexpr qint64 largestAnswerBytes = 100 * largestRevisionBytes * 5 / 4;

// Statuses whose body an operation reads as an object; of any other only the beginning
// of the body may become a server error's message.
bool readsWholeBody(int status)
{
    return (status >= 200 && status <= 299) || status == 409;
}

// An HTTP answer that the operation maps by its status.
struct Answer {
    int status = 0;
    QByteArray body;
    QList<QNetworkReply::RawHeaderPair> headers;

    std::optional<QByteArray> header(const QByteArray &name) const
    {
        for (const auto &[key, value] : headers) {
            if (key.compare(name, Qt::CaseInsensitive) == 0)
                return value;
        }
        return std::nullopt;
    }

    bool isSuccess() const { return status >= 200 && status <= 299; }
};

// Compact JSON with each "/" escaped, as the service's JSON writer expects it. Outside
// strings compact JSON has no "/", so escaping every one only touches string content.
QByteArray jsonText(const nlohmann::json &body)
{
    const std::string text = body.dump();
    QByteArray result;
    result.reserve(qsizetype(text.size()) + 16);
    JsonWrite::appendEscapingSlashes(result, text.data(), text.data() + text.size());
    return result;
}

// Appends text as a JSON string in the form jsonText gives it.
void appendJsonString(QByteArray &out, QStringView text)
{
    JsonWrite::appendString(out, text.toUtf8(), true);
}

bool isLoopbackHost(const QString &host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    QHostAddress address;
    return address.setAddress(host) && address.isLoopback();
}

// A control character would let a token end the header and start another.
bool isHeaderSafe(const QString &text)
{
    for (const QChar ch : text) {
        if (ch.unicode() < 0x20 || ch.unicode() == 0x7f)
            return false;
    }
    return true;
}

bool isEntryKey(const QString &key)
{
    if (key.size() != 64)
        return false;
    for (const QChar ch : key) {
        if (!((ch >= u'0' && ch <= u'9') || (ch >= u'a' && ch <= u'f')))
            return false;
    }
    return true;
}

// UTF-8 with each invalid or incomplete sequence (its maximal subpart) replaced by one
// U+FFFD. QString::fromUtf8 writes one per byte, so a three-byte character cut after two
// bytes would end in two.
QString decodeReplacingInvalid(const QByteArray &bytes)
{
    const auto *in = reinterpret_cast<const unsigned char *>(bytes.constData());
    const qsizetype n = bytes.size();
    QByteArray clean;
    clean.reserve(n + 8);
    qsizetype i = 0;
    while (i < n) {
        const Utf8::Sequence sequence = Utf8::sequence(in + i, n - i);
        if (sequence.valid())
            clean.append(bytes.constData() + i, sequence.length);
        else
            clean.append("\xef\xbf\xbd");
        i += sequence.fitting;
    }
    return QString::fromUtf8(clean);
}

// The first 500 bytes of the body as text; a character cut at the limit becomes U+FFFD.
SyncAPIError serverError(const Answer &answer)
{
    return SyncAPIError::server(answer.status, decodeReplacingInvalid(answer.body.left(500)));
}

// Moves what has arrived, up to `wanted` bytes in all, into `received`. Only arrived
// bytes are asked for: read(n) allocates n bytes before it reads. The buffer grows with
// the answer, never past `wanted`.
void appendArrived(QNetworkReply &reply, QByteArray &received, qint64 wanted)
{
    const qint64 count = std::min(wanted - received.size(), reply.bytesAvailable());
    if (count <= 0)
        return;
    const qsizetype used = received.size();
    if (received.capacity() < used + count)
        received.reserve(std::min(std::max(used + count, 2 * received.capacity()), wanted));
    received.resize(used + count);
    const qint64 got = reply.read(received.data() + used, count);
    received.resize(used + std::max(got, qint64(0)));
}

// The reading side of one request, shared with the reply's handler: when the handler
// ends the reply, the operation may finish before the handler returns.
struct Transfer {
    Transfer(QNetworkReply *reply, qint64 maxAnswerBytes) : reply(reply), maxAnswerBytes(maxAnswerBytes) {}

    QPointer<QNetworkReply> reply;
    qint64 maxAnswerBytes;
    QByteArray received;
    bool tooLarge = false;
    bool enough = false; // an error's message is complete; the rest is not waited for
    QElapsedTimer lastActivity; // since the request went out, or bytes last moved

    // Takes what arrived, as far as the status needs it.
    void take()
    {
        lastActivity.restart();
        if (tooLarge || enough || !reply || !reply->isOpen())
            return;
        const bool whole = readsWholeBody(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt());
        appendArrived(*reply, received, whole ? maxAnswerBytes + 1 : serverMessageBytes);
        if (whole && received.size() > maxAnswerBytes) {
            // At once: a queued abort would wait behind data that Qt goes on delivering.
            tooLarge = true;
            reply->abort();
        } else if (!whole && received.size() >= serverMessageBytes) {
            // Aborting from here makes Qt finish the reply twice; the small read buffer
            // holds back the rest until the queued abort runs.
            enough = true;
            QMetaObject::invokeMethod(reply, &QNetworkReply::abort, Qt::QueuedConnection);
        }
    }
};

// Reads the body with read(json); an unreadable body is invalidResponse, whatever the
// reader's own error was.
template <typename Read>
auto readBody(const Answer &answer, Read read)
{
    try {
        const auto json = JsonRead::parse(answer.body.constData(), answer.body.constData() + answer.body.size());
        requireObject(json);
        return read(json);
    } catch (const nlohmann::json::exception &) {
        throw SyncAPIError::invalidResponse();
    } catch (const DecodingError &) {
        throw SyncAPIError::invalidResponse();
    }
}

// Failures that leave no doubt: the request never left this computer.
bool neverConnected(QNetworkReply::NetworkError error)
{
    switch (error) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::SslHandshakeFailedError:
    case QNetworkReply::NetworkSessionFailedError:
        return true;
    default:
        return false;
    }
}

QCoro::Task<Answer> request(HTTPSyncAPI::Target target, QByteArray method, QString path,
                            std::optional<QString> token, std::optional<QByteArray> body)
{
    const QUrl relative(path, QUrl::StrictMode);
    if (!target.baseURL.isValid() || !relative.isValid())
        throw SyncAPIError::invalidResponse();
    const QUrl url = target.baseURL.resolved(relative);
    if (!url.isValid())
        throw SyncAPIError::invalidResponse();
    if (!HTTPSyncAPI::isAllowedURL(url))
        throw SyncAPIError::insecureURL();
    if (token && !isHeaderSafe(*token))
        throw SyncAPIError::unauthorized();
    if (!target.session)
        throw SyncAPIError::notSent(QStringLiteral("The network session is gone."));
    HTTPSyncAPI::InFlight &inFlight = *target.inFlight;

    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setRawHeader("X-Device-Id", target.deviceId.toString(QUuid::WithoutBraces).toLower().toLatin1());
    if (token)
        request.setRawHeader("Authorization", "Bearer " + token->toUtf8());

    QByteArray data;
    if (body) {
        data = *body;
        request.setRawHeader("Content-Type", "application/json");
    }
    // Sent a second time only when that cannot repeat an effect: a GET without a body whose
    // connection (a kept-alive one the server closed) ended before any byte of the answer.
    const bool repeatable = method == "GET" && !body;
    // One limit for the whole operation, the second sending included.
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.start(target.operationLimit);
    // Nothing sent or received for the idle time ends a sending too. Qt's own idle timer
    // would post events to this thread at each step of every request; this one looks at
    // the time of the last step only when it runs out.
    QTimer idle;
    idle.setSingleShot(true);
    for (int attempt = 1;; ++attempt) {
        if (inFlight.abandoned)
            throw RequestAbandoned();
        // Without a body the device is empty: it only stops Qt from sending the request again.
        auto *bodyDevice = new OneShotBody(data);
        const std::unique_ptr<QNetworkReply, ReplyDeleter> reply(
            target.session->sendCustomRequest(request, method, bodyDevice));
        bodyDevice->setParent(reply.get());
        std::erase_if(inFlight.replies, [](const QPointer<QNetworkReply> &kept) { return kept.isNull(); });
        inFlight.replies.emplace_back(reply.get());

        // The body is read as it arrives, only as far as the answer's status needs it. Qt
        // takes the read buffer's size only once the request is under way, so it is set
        // again when the headers arrive; until then it bounds nothing.
        const auto transfer = std::make_shared<Transfer>(reply.get(), target.maxAnswerBytes);
        transfer->lastActivity.start();
        reply->setReadBufferSize(readBufferBytes);
        QObject::connect(reply.get(), &QNetworkReply::metaDataChanged, reply.get(),
                         [replyPointer = reply.get(), transfer] {
                             transfer->lastActivity.restart();
                             replyPointer->setReadBufferSize(readBufferBytes);
                         });
        QObject::connect(reply.get(), &QNetworkReply::uploadProgress, reply.get(),
                         [transfer] { transfer->lastActivity.restart(); });
        bool pastLimit = false;
        {
            const auto stop = [&pastLimit, replyPointer = reply.get()] {
                pastLimit = true;
                // Queued: the operation may end, and the timer with it, when the reply does.
                QMetaObject::invokeMethod(replyPointer, &QNetworkReply::abort, Qt::QueuedConnection);
            };
            const QMetaObject::Connection reading =
                QObject::connect(reply.get(), &QNetworkReply::readyRead, [transfer] { transfer->take(); });
            const QMetaObject::Connection limiting = QObject::connect(&deadline, &QTimer::timeout, reply.get(), stop);
            const qint64 idleLimit = target.timeout.count();
            const QMetaObject::Connection idling =
                QObject::connect(&idle, &QTimer::timeout, reply.get(), [&idle, transfer, idleLimit, stop] {
                    const qint64 left = idleLimit - transfer->lastActivity.elapsed();
                    if (left > 0)
                        idle.start(int(left));
                    else
                        stop();
                });
            idle.start(int(idleLimit));
            const auto stopWatching = qScopeGuard([&] {
                QObject::disconnect(reading);
                QObject::disconnect(limiting);
                QObject::disconnect(idling);
                idle.stop();
            });
            co_await qCoro(reply.get()).waitForFinished();
        }
        if (inFlight.abandoned)
            throw RequestAbandoned();
        transfer->take();
        if (transfer->tooLarge)
            throw SyncAPIError::invalidResponse();

        // Errors below 200 are the network layer's (connection, name lookup, time-out, TLS,
        // proxy): no complete answer arrived even when a status line did. An answer that is
        // not HTTP at all ends as a dropped connection does, in ContentReSendError (see
        // OneShotBody), whose own description says nothing.
        const QNetworkReply::NetworkError error = reply->error();
        // The time-outs above abort the reply, and Qt's own network time-out cancels it as an
        // abort does; the only abort that is not a time-out is the one after an error's
        // message, which is then the answer.
        if (!transfer->enough
            && (pastLimit || error == QNetworkReply::TimeoutError || error == QNetworkReply::OperationCanceledError))
            throw SyncAPIError::transport(QStringLiteral("The backup server did not answer in time."));
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        const bool closedUnanswered =
            (error == QNetworkReply::ContentReSendError || error == QNetworkReply::RemoteHostClosedError)
            && !status.isValid() && transfer->received.isEmpty();
        if (closedUnanswered && repeatable && attempt == 1)
            continue;
        if (error == QNetworkReply::ContentReSendError)
            throw SyncAPIError::transport(QStringLiteral("The connection ended without a readable answer."));
        if (!transfer->enough
            && ((error > QNetworkReply::NoError && error < QNetworkReply::ContentAccessDenied)
                || (error != QNetworkReply::NoError && !status.isValid())))
            throw neverConnected(error) ? SyncAPIError::notSent(reply->errorString())
                                        : SyncAPIError::transport(reply->errorString());
        if (!status.isValid())
            throw SyncAPIError::invalidResponse();

        Answer answer{status.toInt(), std::move(transfer->received), reply->rawHeaderPairs()};
        if (answer.status == 401)
            throw SyncAPIError::unauthorized();
        if (answer.status == 429)
            throw SyncAPIError::rateLimited();
        co_return answer;
    }
}

nlohmann::json utf8(const QString &text)
{
    return text.toStdString();
}

} // namespace

QNetworkAccessManager *HTTPSyncAPI::defaultSession()
{
    static QNetworkAccessManager *const session = [] {
        auto *manager = new QNetworkAccessManager;
        manager->setCookieJar(new NoCookieJar(manager));
        manager->setCache(nullptr);
        manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
        if (const auto *application = QCoreApplication::instance())
            manager->moveToThread(application->thread());
        return manager;
    }();
    return session;
}

const qint64 HTTPSyncAPI::defaultMaxAnswerBytes = qint64(256) << 20;
static_assert((qint64(256) << 20) > largestAnswerBytes);

// 1 Mbit/s is 1,000 bits a millisecond.
const std::chrono::milliseconds HTTPSyncAPI::defaultOperationLimit =
    std::chrono::milliseconds(largestAnswerBytes * 8 / 1000) + HTTPSyncAPI::defaultTimeout;

HTTPSyncAPI::HTTPSyncAPI(QUrl baseURL, QUuid deviceId, QNetworkAccessManager *session,
                         std::chrono::milliseconds timeout, qint64 maxAnswerBytes,
                         std::chrono::milliseconds operationLimit)
    : m_target{std::move(baseURL), deviceId, session, timeout, maxAnswerBytes, operationLimit,
               std::make_shared<InFlight>()}
{
}

void HTTPSyncAPI::abandon()
{
    InFlight &inFlight = *m_target.inFlight;
    inFlight.abandoned = true;
    // Queued: an awaiting operation resumes from the event loop, after its abandoner has
    // finished what it was doing (turning off, keeping a new account).
    for (const QPointer<QNetworkReply> &reply : std::exchange(inFlight.replies, {})) {
        if (reply)
            QMetaObject::invokeMethod(reply, &QNetworkReply::abort, Qt::QueuedConnection);
    }
}

bool HTTPSyncAPI::isAllowedURL(const QUrl &url)
{
    if (!url.isValid() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https"))
        return true;
    return scheme == QLatin1String("http") && isLoopbackHost(url.host());
}

QCoro::Task<void> HTTPSyncAPI::sendCode(QString email)
{
    const nlohmann::json body = {{"email", utf8(email)}, {"type", "sign-in"}};
    const Answer answer = co_await request(m_target, "POST", QStringLiteral("api/auth/email-otp/send-verification-otp"),
                                           std::nullopt, jsonText(body));
    // The body is discarded before the status is looked at.
    if (!answer.isSuccess())
        throw SyncAPIError::server(answer.status, QString());
}

QCoro::Task<AuthSession> HTTPSyncAPI::signIn(QString email, QString code)
{
    const nlohmann::json body = {{"email", utf8(email)}, {"otp", utf8(code)}};
    const Answer answer =
        co_await request(m_target, "POST", QStringLiteral("api/auth/sign-in/email-otp"), std::nullopt, jsonText(body));
    if (answer.status == 200) {
        const auto token = answer.header("set-auth-token");
        if (!token)
            throw SyncAPIError::invalidResponse();
        co_return readBody(answer, [&](const nlohmann::json &json) {
            const auto &user = requireObject(required(json, "user"));
            return AuthSession{QString::fromUtf8(*token), string(required(user, "id"), "id"),
                               string(required(user, "email"), "email")};
        });
    }
    if (answer.status == 400 || answer.status == 403)
        throw SyncAPIError::invalidCode();
    throw serverError(answer);
}

QCoro::Task<std::optional<KeyEnvelopes>> HTTPSyncAPI::fetchKeys(QString token)
{
    const Answer answer = co_await request(m_target, "GET", QStringLiteral("v1/account/keys"), token, std::nullopt);
    if (answer.status == 404)
        co_return std::nullopt;
    if (answer.isSuccess())
        co_return readBody(answer, [](const nlohmann::json &json) { return json.get<KeyEnvelopes>(); });
    throw serverError(answer);
}

QCoro::Task<qint64> HTTPSyncAPI::putKeys(KeyEnvelope passphraseEnvelope, KeyEnvelope recoveryEnvelope,
                                         qint64 expectedVersion, QString token)
{
    const nlohmann::json body = {{"expectedVersion", expectedVersion},
                                 {"passphraseEnvelope", passphraseEnvelope},
                                 {"recoveryEnvelope", recoveryEnvelope}};
    const Answer answer = co_await request(m_target, "PUT", QStringLiteral("v1/account/keys"), token, jsonText(body));
    if (answer.status == 409) {
        const qint64 current = readBody(answer, [](const nlohmann::json &json) {
            return integer(required(json, "currentVersion"), "currentVersion");
        });
        throw SyncAPIError::keyVersionConflict(current);
    }
    if (answer.isSuccess())
        co_return readBody(answer, [](const nlohmann::json &json) { return integer(required(json, "version"), "version"); });
    throw serverError(answer);
}

QCoro::Task<ChangesPage> HTTPSyncAPI::fetchChanges(qint64 cursor, QString token)
{
    const Answer answer = co_await request(m_target, "GET", QStringLiteral("v1/sync/changes?cursor=%1").arg(cursor),
                                           token, std::nullopt);
    if (answer.isSuccess())
        co_return readBody(answer, [](const nlohmann::json &json) { return json.get<ChangesPage>(); });
    throw serverError(answer);
}

QCoro::Task<UploadResult> HTTPSyncAPI::uploadEntry(EntryUpload upload, QString token)
{
    // The key becomes part of the path: only the form a day's key has may get there.
    if (!isEntryKey(upload.entryKey))
        throw SyncAPIError::invalidResponse();
    // Written directly, in the order and form jsonText gives: a day's ciphertext is most of it.
    QByteArray body;
    body.reserve(upload.ciphertext.size() * 9 / 8 + upload.nonce.size() * 2 + 160);
    body += "{\"baseRevision\":" + QByteArray::number(upload.baseRevision) + ",\"ciphertext\":";
    appendJsonString(body, upload.ciphertext);
    body += ",\"formatVersion\":" + QByteArray::number(upload.formatVersion) + ",\"nonce\":";
    appendJsonString(body, upload.nonce);
    body += ",\"operationId\":";
    appendJsonString(body, upload.operationId.toString(QUuid::WithoutBraces).toLower());
    body += '}';
    const Answer answer =
        co_await request(m_target, "PUT", QStringLiteral("v1/sync/entries/") + upload.entryKey, token, body);
    if (answer.status == 409) {
        co_return readBody(answer, [](const nlohmann::json &json) {
            std::optional<RemoteRevision> head;
            if (const auto *value = optional(json, "head"))
                head = value->get<RemoteRevision>();
            return UploadResult::conflict(std::move(head));
        });
    }
    if (answer.status == 507)
        throw SyncAPIError::storageFull();
    if (answer.isSuccess()) {
        co_return readBody(answer, [](const nlohmann::json &json) {
            return UploadResult::accepted(integer(required(json, "revision"), "revision"));
        });
    }
    throw serverError(answer);
}

QCoro::Task<void> HTTPSyncAPI::deleteAccount(QString token)
{
    const Answer answer = co_await request(m_target, "DELETE", QStringLiteral("v1/account"), token, std::nullopt);
    if (!answer.isSuccess())
        throw serverError(answer);
}
