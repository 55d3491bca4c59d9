#include "TestSyncService.h"

#include <QHostAddress>
#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QUrlQuery>
#include <QUuid>
#include <nlohmann/json.hpp>
#include <algorithm>
#include <stdexcept>

using nlohmann::json;

namespace {

// route() compares these upper-case names. An unlisted method becomes "UNKNOWN", which no handler
// accepts, giving 405 on a known path.
QByteArray methodName(QHttpServerRequest::Method method)
{
    switch (method) {
    case QHttpServerRequest::Method::Get: return "GET";
    case QHttpServerRequest::Method::Put: return "PUT";
    case QHttpServerRequest::Method::Delete: return "DELETE";
    case QHttpServerRequest::Method::Post: return "POST";
    case QHttpServerRequest::Method::Head: return "HEAD";
    case QHttpServerRequest::Method::Options: return "OPTIONS";
    case QHttpServerRequest::Method::Patch: return "PATCH";
    case QHttpServerRequest::Method::Connect: return "CONNECT";
    case QHttpServerRequest::Method::Trace: return "TRACE";
    default: return "UNKNOWN";
    }
}

QString normalised(const QString &email)
{
    return email.trimmed().toLower();
}

// Two hex characters per byte, so the 24 bytes used for sessions give a 48-character token.
QString randomHex(int bytes)
{
    QByteArray data(bytes, Qt::Uninitialized);
    for (auto &byte : data)
        byte = char(QRandomGenerator::global()->bounded(256));
    return QString::fromLatin1(data.toHex());
}

// Parses without throwing: malformed JSON comes back discarded, and a valid non-object such as an
// array is also refused.
std::optional<json> parseObject(const QByteArray &body)
{
    auto value = json::parse(body.begin(), body.end(), nullptr, false);
    if (value.is_discarded() || !value.is_object())
        return std::nullopt;
    return value;
}

// Callers check with this and isInteger() before text() or get(), which expect the key to be
// present with that type.
bool isString(const json &object, const char *key)
{
    return object.contains(key) && object[key].is_string();
}

bool isInteger(const json &object, const char *key)
{
    return object.contains(key) && object[key].is_number_integer();
}

QString text(const json &object, const char *key)
{
    return QString::fromStdString(object[key].get<std::string>());
}

// operationId is left out of the JSON when it is empty.
json revisionJSON(const TestSyncService::Revision &revision)
{
    json result = {{"entryKey", revision.entryKey.toStdString()},
                   {"revision", revision.revision},
                   {"changeId", revision.changeId},
                   {"formatVersion", revision.formatVersion},
                   {"nonce", revision.nonce.toStdString()},
                   {"ciphertext", revision.ciphertext.toStdString()},
                   {"deviceId", revision.deviceId.toStdString()}};
    if (!revision.operationId.isEmpty())
        result["operationId"] = revision.operationId.toStdString();
    return result;
}

// An entry key must be exactly 64 lower-case hex characters.
const QRegularExpression &entryKeyPattern()
{
    static const QRegularExpression pattern(QStringLiteral("^[0-9a-f]{64}$"));
    return pattern;
}

} // namespace

// Header names match regardless of case, and the first match wins.
std::optional<QByteArray> TestSyncService::Request::header(const QByteArray &name) const
{
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return std::nullopt;
}

TestSyncService::TestSyncService(quint16 port, QObject *parent)
    : QObject(parent), m_server(std::make_unique<QHttpServer>())
{
    // No routes are registered, so every request reaches handle() through the missing-route
    // handler.
    m_server->setMissingHandler([this](const QHttpServerRequest &request, QHttpServerResponder &&responder) {
        handle(request, std::move(responder));
    });
    // listen() returns the port actually bound, so a port of 0 lets the system pick a free one. A
    // returned 0 means the bind failed.
    m_port = m_server->listen(QHostAddress::LocalHost, port);
    if (m_port == 0)
        throw std::runtime_error("The test sync service could not listen on 127.0.0.1");
}

TestSyncService::~TestSyncService()
{
    // Stalled answers go before the server that owns their sockets.
    m_stalled.clear();
    m_server.reset();
}

QUrl TestSyncService::baseUrl() const
{
    // With the trailing slash, relative paths resolve under the root.
    return QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(m_port));
}

std::optional<QString> TestSyncService::lastCode(const QString &email) const
{
    // A code is removed by a successful sign-in, so after one this returns nullopt.
    const auto it = m_codes.constFind(normalised(email));
    if (it == m_codes.constEnd())
        return std::nullopt;
    return *it;
}

QString TestSyncService::createSession(const QString &email)
{
    // Creates the account if needed and issues a token without any sign-in code.
    return newSession(accountFor(email));
}

std::optional<QString> TestSyncService::userId(const QString &email) const
{
    const auto it = m_accounts.find(normalised(email));
    if (it == m_accounts.end())
        return std::nullopt;
    return it->second.userId;
}

bool TestSyncService::hasAccount(const QString &email) const
{
    return m_accounts.count(normalised(email)) > 0;
}

// Removes every token of the address. The account and its entries stay.
void TestSyncService::revokeTokens(const QString &email)
{
    const QString address = normalised(email);
    for (auto it = m_tokens.begin(); it != m_tokens.end();) {
        if (*it == address)
            it = m_tokens.erase(it);
        else
            ++it;
    }
}

std::optional<qint64> TestSyncService::keyVersion(const QString &email) const
{
    const auto it = m_accounts.find(normalised(email));
    if (it == m_accounts.end() || !it->second.keys)
        return std::nullopt;
    return it->second.keys->version;
}

std::map<QString, TestSyncService::Revision> TestSyncService::entries(const QString &email) const
{
    const auto it = m_accounts.find(normalised(email));
    if (it == m_accounts.end())
        return {};
    return it->second.entries;
}

void TestSyncService::setFault(Fault fault, int times, const QString &pathPrefix)
{
    // Replaces any earlier rule. A negative times never runs out, because only positive counts are
    // decremented. An empty prefix matches every path.
    m_fault = FaultRule{fault, times, pathPrefix};
}

void TestSyncService::answerNext(int status, const QByteArray &body, const QList<QPair<QByteArray, QByteArray>> &headers)
{
    // Queued answers are served first in, first out, ahead of faults and routes, whatever the
    // path. The request itself is then not carried out.
    m_scripted.push_back(Answer{status, body, headers});
}

// With setFault(serverError, 2, "/v1/sync"), the first two matching requests use up the rule and
// the third goes through. Requests to other paths neither match nor use it up.
std::optional<TestSyncService::Fault> TestSyncService::takeFault(const QString &path)
{
    if (m_fault.fault == Fault::none || m_fault.remaining == 0)
        return std::nullopt;
    if (!m_fault.pathPrefix.isEmpty() && !path.startsWith(m_fault.pathPrefix))
        return std::nullopt;
    if (m_fault.remaining > 0)
        --m_fault.remaining;
    return m_fault.fault;
}

void TestSyncService::handle(const QHttpServerRequest &httpRequest, QHttpServerResponder &&responder)
{
    Request request;
    request.method = methodName(httpRequest.method());
    request.path = httpRequest.url().path();
    request.query = httpRequest.url().query();
    request.headers = httpRequest.headers();
    request.body = httpRequest.body();
    // Recorded before any answer is chosen, so scripted, faulted and stalled requests all appear
    // in the log.
    m_requests.append(request);

    Answer answer;
    if (!m_scripted.empty()) {
        answer = m_scripted.front();
        m_scripted.pop_front();
    } else if (const auto fault = takeFault(request.path)) {
        switch (*fault) {
        case Fault::none:
            break;
        case Fault::rateLimited:
            answer = Answer{429, R"({"message":"Too many requests"})", {{"Content-Type", "application/json"}}};
            break;
        case Fault::serverError:
            answer = Answer{500, "Internal Server Error", {{"Content-Type", "text/plain"}}};
            break;
        case Fault::notJSON:
            answer = Answer{200, "<html><body>Not JSON</body></html>", {{"Content-Type", "text/html"}}};
            break;
        case Fault::stall:
            // The responder is kept alive, so the connection stays open with no answer until
            // dropStalled() or destruction.
            m_stalled.push_back(std::make_unique<QHttpServerResponder>(std::move(responder)));
            emit requestHandled();
            return;
        case Fault::cursorStuck:
        case Fault::cursorRewound:
        case Fault::unreadableRevision:
            // A fault matched by a path other than the change feed still uses up one count, but
            // the request gets its normal answer.
            answer = spoiledFeedPage(request, *fault);
            break;
        case Fault::requestTimeout:
            answer = Answer{408, "Request Timeout", {{"Content-Type", "text/plain"}}};
            break;
        }
    } else {
        answer = route(request);
        // Lost answers apply only to routed requests, after the handler has already changed the
        // account.
        if (loseStoredKeysAnswer(request, answer, responder))
            return;
    }

    responder.writeStatusLine(QHttpServerResponder::StatusCode(answer.status));
    for (const auto &[name, value] : answer.headers)
        responder.writeHeader(name, value);
    // The length is written explicitly so the client knows where the body ends.
    responder.writeHeader("Content-Length", QByteArray::number(answer.body.size()));
    responder.writeBody(answer.body);
    emit requestHandled();
}

TestSyncService::Answer TestSyncService::route(const Request &request)
{
    const auto jsonAnswer = [](int status, const json &body) {
        return Answer{status, QByteArray::fromStdString(body.dump()), {{"Content-Type", "application/json"}}};
    };
    const auto notFound = [&] { return jsonAnswer(404, {{"message", "Not found"}}); };
    const auto wrongMethod = [&] { return jsonAnswer(405, {{"message", "Method not allowed"}}); };

    const QString &path = request.path;
    // The two sign-in paths need neither a device id nor a token.
    if (path == QLatin1String("/api/auth/email-otp/send-verification-otp"))
        return request.method == "POST" ? sendCode(request) : wrongMethod();
    if (path == QLatin1String("/api/auth/sign-in/email-otp"))
        return request.method == "POST" ? signIn(request) : wrongMethod();
    if (!path.startsWith(QLatin1String("/v1/")))
        return notFound();

    // Every v1 request names its device and carries a session token.
    const auto device = request.header("X-Device-Id");
    // The device id is checked before the token, so a request missing both gets 400, not 401.
    if (!device || QUuid::fromString(QString::fromLatin1(*device)).isNull())
        return jsonAnswer(400, {{"message", "Missing or malformed X-Device-Id"}});
    Account *account = authorizedAccount(request);
    if (!account)
        return jsonAnswer(401, {{"message", "Unauthorized"}});

    if (path == QLatin1String("/v1/account/keys")) {
        if (request.method == "GET")
            return fetchKeys(*account);
        if (request.method == "PUT")
            return putKeys(*account, request);
        return wrongMethod();
    }
    if (path == QLatin1String("/v1/sync/changes"))
        return request.method == "GET" ? fetchChanges(*account, request) : wrongMethod();
    if (path.startsWith(QLatin1String("/v1/sync/entries/"))) {
        // Whatever follows the prefix is the key; uploadEntry() checks its form.
        const QString key = path.mid(QStringLiteral("/v1/sync/entries/").size());
        return request.method == "PUT" ? uploadEntry(*account, request, key) : wrongMethod();
    }
    if (path == QLatin1String("/v1/account"))
        return request.method == "DELETE" ? deleteAccount(*account) : wrongMethod();
    return notFound();
}

namespace {

// Expects fields already checked by uploadEntry(). The caller fills in revision, changeId and
// deviceId.
TestSyncService::Revision revisionFrom(const QString &entryKey, const json &body)
{
    TestSyncService::Revision revision;
    revision.entryKey = entryKey;
    revision.formatVersion = body["formatVersion"].get<qint64>();
    revision.nonce = text(body, "nonce");
    revision.ciphertext = text(body, "ciphertext");
    revision.operationId = text(body, "operationId");
    return revision;
}

} // namespace

TestSyncService::Answer TestSyncService::sendCode(const Request &request)
{
    const auto body = parseObject(request.body);
    // Only the "sign-in" type is accepted.
    if (!body || !isString(*body, "email") || !isString(*body, "type") || text(*body, "type") != QLatin1String("sign-in"))
        return Answer{400, R"({"message":"Bad request"})", {{"Content-Type", "application/json"}}};
    const QString email = text(*body, "email");
    // Six digits with zero padding: 4211 becomes "004211". A new code replaces any earlier one for
    // the address.
    const QString code = QStringLiteral("%1").arg(QRandomGenerator::global()->bounded(1000000), 6, 10, QLatin1Char('0'));
    m_codes.insert(normalised(email), code);
    // The signal carries the email as sent, not normalised.
    emit codeSent(email, code);
    return Answer{200, R"({"success":true})", {{"Content-Type", "application/json"}}};
}

TestSyncService::Answer TestSyncService::signIn(const Request &request)
{
    const auto body = parseObject(request.body);
    if (!body || !isString(*body, "email") || !isString(*body, "otp"))
        return Answer{400, R"({"message":"Bad request"})", {{"Content-Type", "application/json"}}};
    const QString address = normalised(text(*body, "email"));
    const auto code = m_codes.constFind(address);
    // A wrong code leaves the stored code usable; a correct one is removed, so each code works
    // once.
    if (code == m_codes.constEnd() || *code != text(*body, "otp"))
        return Answer{400, R"({"code":"INVALID_OTP","message":"Invalid OTP"})", {{"Content-Type", "application/json"}}};
    m_codes.remove(address);

    // The first successful sign-in creates the account.
    Account &account = accountFor(address);
    const QString token = newSession(account);
    const json answer = {{"token", token.toStdString()},
                         {"user",
                          {{"id", account.userId.toStdString()},
                           {"email", account.email.toStdString()},
                           {"emailVerified", true}}}};
    return Answer{200,
                  QByteArray::fromStdString(answer.dump()),
                  {{"Content-Type", "application/json"}, {"set-auth-token", token.toLatin1()}}};
}

TestSyncService::Answer TestSyncService::fetchKeys(Account &account)
{
    if (!account.keys)
        return Answer{404, R"({"message":"No key record"})", {{"Content-Type", "application/json"}}};
    // Envelopes are stored as JSON text and parsed again so they nest as objects, not strings.
    const json answer = {{"version", account.keys->version},
                         {"passphraseEnvelope", json::parse(account.keys->passphraseEnvelope.toStdString())},
                         {"recoveryEnvelope", json::parse(account.keys->recoveryEnvelope.toStdString())}};
    return Answer{200, QByteArray::fromStdString(answer.dump()), {{"Content-Type", "application/json"}}};
}

TestSyncService::Answer TestSyncService::putKeys(Account &account, const Request &request)
{
    const auto body = parseObject(request.body);
    if (!body || !isInteger(*body, "expectedVersion") || !body->contains("passphraseEnvelope")
        || !(*body)["passphraseEnvelope"].is_object() || !body->contains("recoveryEnvelope")
        || !(*body)["recoveryEnvelope"].is_object())
        return Answer{400, R"({"message":"Bad request"})", {{"Content-Type", "application/json"}}};
    // A missing key record counts as version 0, so the first upload must expect 0 and creates
    // version 1.
    const qint64 current = account.keys ? account.keys->version : 0;
    if ((*body)["expectedVersion"].get<qint64>() != current) {
        const json answer = {{"currentVersion", current}};
        // On a version mismatch nothing is stored, and the answer tells the client the current
        // version.
        return Answer{409, QByteArray::fromStdString(answer.dump()), {{"Content-Type", "application/json"}}};
    }
    account.keys = Keys{current + 1, QByteArray::fromStdString((*body)["passphraseEnvelope"].dump()),
                        QByteArray::fromStdString((*body)["recoveryEnvelope"].dump())};
    const json answer = {{"version", current + 1}};
    return Answer{200, QByteArray::fromStdString(answer.dump()), {{"Content-Type", "application/json"}}};
}

TestSyncService::Answer TestSyncService::fetchChanges(Account &account, const Request &request)
{
    bool ok = false;
    const qint64 cursor = QUrlQuery(request.query).queryItemValue(QStringLiteral("cursor")).toLongLong(&ok);
    // The cursor must parse as a non-negative integer; a missing one fails to parse.
    if (!ok || cursor < 0)
        return Answer{400, R"({"message":"Bad cursor"})", {{"Content-Type", "application/json"}}};
    // A position this feed never gave (it was restored or moved) gets its newest one.
    if (cursor > account.lastChangeId) {
        const json answer = {{"changes", json::array()}, {"cursor", account.lastChangeId}, {"hasMore", false}};
        return Answer{200, QByteArray::fromStdString(answer.dump()), {{"Content-Type", "application/json"}}};
    }

    // The feed holds each day's latest revision once, in the order of its change.
    std::vector<const Revision *> pending;
    for (const auto &[key, revision] : account.entries) {
        if (revision.changeId > cursor)
            pending.push_back(&revision);
    }
    std::sort(pending.begin(), pending.end(), [](auto *a, auto *b) { return a->changeId < b->changeId; });

    json changes = json::array();
    qint64 next = cursor;
    // At least one change per page. With changeIds 3, 5 and 8, cursor 3 and page size 1, the
    // answer holds 5 with cursor 5 and hasMore true; the next request gets 8 and hasMore false.
    const std::size_t count = std::min<std::size_t>(pending.size(), std::size_t(std::max(m_pageSize, 1)));
    for (std::size_t i = 0; i < count; ++i) {
        changes.push_back(revisionJSON(*pending[i]));
        next = pending[i]->changeId;
    }
    // With nothing pending, the cursor comes back unchanged with no changes.
    const json answer = {{"changes", changes}, {"cursor", next}, {"hasMore", pending.size() > count}};
    return Answer{200, QByteArray::fromStdString(answer.dump()), {{"Content-Type", "application/json"}}};
}

TestSyncService::Answer TestSyncService::spoiledFeedPage(const Request &request, Fault fault)
{
    // The real answer is built first, which also carries out the request. Other paths and non-200
    // answers pass through unchanged.
    Answer answer = route(request);
    if (request.path != QLatin1String("/v1/sync/changes") || answer.status != 200)
        return answer;
    json page = json::parse(answer.body.toStdString());
    if (fault == Fault::unreadableRevision) {
        if (page["changes"].empty())
            return answer;
        json &change = page["changes"][0];
        QByteArray sealed = QByteArray::fromBase64(QByteArray::fromStdString(change["ciphertext"].get<std::string>()));
        // Flips the lowest bit of the first byte of the first change's decoded ciphertext.
        if (!sealed.isEmpty())
            sealed[0] = char(sealed[0] ^ 0x01);
        change["ciphertext"] = sealed.toBase64().toStdString();
    } else {
        // A stuck cursor repeats the request's own cursor, and a rewound one returns 0. hasMore
        // set to true invites the client to keep asking.
        page["cursor"] = fault == Fault::cursorRewound ? 0 : QUrlQuery(request.query).queryItemValue(QStringLiteral("cursor")).toLongLong();
        page["hasMore"] = true;
    }
    answer.body = QByteArray::fromStdString(page.dump());
    return answer;
}

TestSyncService::Answer TestSyncService::uploadEntry(Account &account, const Request &request, const QString &entryKey)
{
    const auto body = parseObject(request.body);
    if (!entryKeyPattern().match(entryKey).hasMatch() || !body || !isString(*body, "operationId")
        || QUuid::fromString(text(*body, "operationId")).isNull() || !isInteger(*body, "baseRevision")
        || !isInteger(*body, "formatVersion") || !isString(*body, "nonce") || !isString(*body, "ciphertext"))
        return Answer{400, R"({"message":"Bad request"})", {{"Content-Type", "application/json"}}};

    const auto head = account.entries.find(entryKey);
    // A missing entry counts as revision 0, so a first upload must give baseRevision 0 and gets
    // revision 1.
    const qint64 current = head == account.entries.end() ? 0 : head->second.revision;
    if ((*body)["baseRevision"].get<qint64>() != current) {
        // The conflict body holds the current head, or is an empty object when the entry does not
        // exist yet.
        json answer = json::object();
        if (head != account.entries.end())
            answer["head"] = revisionJSON(head->second);
        return Answer{409, QByteArray::fromStdString(answer.dump()), {{"Content-Type", "application/json"}}};
    }
    // The quota only limits new entries; updates to existing entries are always accepted.
    if (head == account.entries.end() && m_entryQuota && int(account.entries.size()) >= *m_entryQuota)
        return Answer{507, R"({"message":"Storage quota exceeded"})", {{"Content-Type", "application/json"}}};

    Revision revision = revisionFrom(entryKey, *body);
    revision.revision = current + 1;
    // One counter per account, shared by all its entries, so changeIds order every upload in the
    // feed.
    revision.changeId = ++account.lastChangeId;
    revision.deviceId = QString::fromLatin1(request.header("X-Device-Id").value_or(QByteArray()));
    account.entries[entryKey] = revision;
    const json answer = {{"revision", revision.revision}};
    return Answer{200, QByteArray::fromStdString(answer.dump()), {{"Content-Type", "application/json"}}};
}

TestSyncService::Answer TestSyncService::deleteAccount(Account &account)
{
    // The address is copied first, because erasing the account destroys the object the reference
    // points to.
    const QString address = normalised(account.email);
    revokeTokens(address);
    // A later sign-in with the same email creates a new account with a new userId and no keys or
    // entries.
    m_accounts.erase(address);
    return Answer{200, R"({"success":true})", {{"Content-Type", "application/json"}}};
}

TestSyncService::Account *TestSyncService::authorizedAccount(const Request &request)
{
    const auto authorization = request.header("Authorization");
    if (!authorization || !authorization->startsWith("Bearer "))
        return nullptr;
    // Skips the 7 characters of "Bearer ".
    const auto token = m_tokens.constFind(QString::fromUtf8(authorization->mid(7)));
    if (token == m_tokens.constEnd())
        return nullptr;
    const auto account = m_accounts.find(*token);
    // A token whose account was erased yields null, giving 401.
    return account == m_accounts.end() ? nullptr : &account->second;
}

TestSyncService::Account &TestSyncService::accountFor(const QString &email)
{
    const QString address = normalised(email);
    auto it = m_accounts.find(address);
    if (it == m_accounts.end()) {
        Account account;
        // A random UUID becomes the userId; the email is stored normalised.
        account.userId = QUuid::createUuid().toString(QUuid::WithoutBraces);
        account.email = address;
        it = m_accounts.emplace(address, std::move(account)).first;
    }
    return it->second;
}

QString TestSyncService::newSession(Account &account)
{
    const QString token = randomHex(24);
    // An account may hold many sessions at once, one token for each.
    m_tokens.insert(token, normalised(account.email));
    return token;
}

void TestSyncService::dropStalled()
{
    // Aborting gives the client a reset connection instead of an answer. The responders are then
    // destroyed.
    for (const auto &responder : m_stalled)
        responder->socket()->abort();
    m_stalled.clear();
}

// --- answers lost after a request was carried out ---

void TestSyncService::loseKeysAnswer(int status, int times)
{
    // Affects only successful key uploads.
    loseAnswer("PUT", QStringLiteral("/v1/account/keys"), status, times);
}

void TestSyncService::loseAnswer(const QByteArray &method, const QString &path, int status, int times)
{
    // One rule at a time, replaced by the next call. A status of 0 means the connection is
    // dropped.
    m_lostMethod = method;
    m_lostPath = path;
    m_lostKeysStatus = status;
    m_lostKeysAnswers = times;
}

bool TestSyncService::loseStoredKeysAnswer(const Request &request, Answer &answer, QHttpServerResponder &responder)
{
    // Only after the request succeeded, so the change is already stored when the answer is lost.
    if (m_lostKeysAnswers <= 0 || request.method != m_lostMethod || request.path != m_lostPath
        || answer.status != 200)
        return false;
    --m_lostKeysAnswers;
    if (m_lostKeysStatus != 0) {
        // The success answer is replaced by the given status with a "Bad Gateway" body, and
        // handle() writes it.
        answer = Answer{m_lostKeysStatus, "Bad Gateway", {{"Content-Type", "text/plain"}}};
        return false;
    }
    // Returning true makes handle() write nothing; the responder is destroyed when handle()
    // returns.
    responder.socket()->abort();
    emit requestHandled();
    return true;
}
